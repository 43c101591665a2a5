// A video frame shown at another size, scaled in YUV line by line as the converter asks for its
// lines: each line is scaled (plane_scaler.h, the same bytes as scaling the whole frame first)
// just before it is converted, so that it is read back from the cache instead of from memory.
// The lines go to a small scratch (nothing kept: the frame is drawn once, as an opaque deck's new
// frame is), or into a frame the caller keeps (I420 at the shown size, filled whole), so that a
// crossfade redrawn with the same frame reads it from there.
//
// Pure; not thread-safe (one painter, one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/platform/sdl/plane_scaler.h"
#include "output/platform/sdl/yuv_lines.h"
#include "output/platform/video_frame.h"

namespace kavlo::output::sdl {

class ScaledLines {
 public:
  // Starts on the part of frame at (x, y) of width × height samples (x and y even, inside the
  // frame) shown at shownWidth × shownHeight. keep: null, or room for the shown frame in I420
  // (its three planes one after the other, each line as wide as the plane), which receives every
  // line, also those never asked for. False when nothing can be scaled.
  bool begin(const VideoFrame& frame, int x, int y, int width, int height, int shownWidth,
             int shownHeight, uint8_t* keep);
  // Line y of the shown frame (0 <= y < shownHeight, asked top to bottom) from pixel x (even) on.
  YuvLine line(int x, int y);
  // Fills the kept frame's lines not asked for. Nothing without a kept frame.
  void finish();

 private:
  // Plane p's line y, written to the kept frame or the scratch; returns its samples.
  const uint8_t* planeLine(int p, int y);

  PlaneScaler scalers_[3];
  PlaneView views_[3];
  int widths_[3] = {0, 0, 0};
  int heights_[3] = {0, 0, 0};
  int next_[3] = {0, 0, 0};  // the next line of each plane not yet scaled
  const uint8_t* current_[3] = {nullptr, nullptr, nullptr};
  std::vector<uint8_t> scratch_[3];
  uint8_t* keep_ = nullptr;
  std::size_t offsets_[3] = {0, 0, 0};  // of each plane in keep_
};

}  // namespace kavlo::output::sdl
