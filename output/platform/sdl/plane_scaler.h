// Bilinear scaling of one 8-bit plane of a video frame (luma, or one chroma channel, also the
// interleaved one of NV12), so that a frame shown at another size is scaled in YUV: 1.5 bytes a
// pixel instead of 4, and the scaled frame is then converted and crossfaded like one at its own
// size. Each output sample lies at its centre's place in the source ((x + 0.5) × source / output −
// 0.5, clamped to the edge samples), weighted in 256ths and rounded across and then down (within
// one level of the exact mix); lines are scaled across once per source line and then mixed down, so
// upscaling (the usual case: a 720p clip in a 1080p window) picks each source line's taps by byte
// shuffles, 16 output samples from one 16-byte read (AVX2 gathers where the taps spread wider).
// Pure; an instance keeps its tables and two lines between calls (not thread-safe, any one thread).
#pragma once

#include <cstdint>
#include <vector>

namespace kavlo::output::sdl {

// Sample x of line y is data[y × pitch + x × step].
struct PlaneView {
  const uint8_t* data = nullptr;
  int pitch = 0;
  int width = 0;
  int height = 0;
  int step = 1;
};

class PlaneScaler {
 public:
  // Writes the plane scaled to width × height samples into destination, lines pitch bytes apart.
  // Nothing is written when either size is empty.
  void scale(const PlaneView& source, uint8_t* destination, int pitch, int width, int height);

 private:
  // Taps for output samples of a line of width from source samples sourceWidth wide.
  void prepareColumns(int sourceWidth, int width, int step);
  // The source line y scaled across into one of the two kept lines (never the one holding line
  // keep); returns it.
  const uint8_t* scaledLine(const PlaneView& source, int y, int keep);

  // Per output sample: the index of its left source sample (times step) and the weight of the
  // next one, in 256ths.
  std::vector<int32_t> lefts_;
  std::vector<uint16_t> weights_;
  std::vector<uint16_t> rests_;  // 256 − weights_
  // Upscaling a plane of one sample a byte: each block of 16 output samples takes both taps from
  // 16 source bytes starting at its base, picked by shuffles (16 left and 16 right positions).
  bool shuffled_ = false;
  std::vector<int32_t> bases_;
  std::vector<uint8_t> shuffles_;
  std::vector<uint8_t> padded_;       // a source line and its edge sample again
  int columnsFor_[3] = {-1, -1, -1};  // source width, output width and step of the taps
  std::vector<uint8_t> lines_[2];     // source lines scaled across
  int lineOf_[2] = {-1, -1};
  const uint8_t* lineSource_ = nullptr;
};

}  // namespace kavlo::output::sdl
