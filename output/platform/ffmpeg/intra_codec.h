// The pictures of an intra-coded copy (intra_copy.h): each one a baseline JPEG made with FFmpeg's
// own Motion JPEG encoder from the decoded 8-bit 4:2:0 picture, samples as they are (no range
// conversion), and decoded back into a VideoFrame in the same layout.
//
// IntraEncoder runs on a prepared asset's loader, IntraDecoder on a decode worker; each is used by
// one thread at a time.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "common/ffmpeg/handles.h"
#include "output/platform/ffmpeg/frame_pool.h"
#include "output/platform/ffmpeg/intra_copy.h"
#include "output/platform/ffmpeg/video_decoder.h"

namespace kavlo::output::ffmpeg {

// The size a copy's pictures are coded at for pictures of width x height: the same up to 1280x720;
// above it half the width and height (even), a quarter of the samples. The encoder's worst-case
// packet buffer (about 3 KB a macroblock) and the JPEGs then shrink four times, so the copy costs
// far less memory while it is made and covers four times as long within its bound; the pictures
// are scaled back up when they are decoded, and show only until the clip's decoder takes over.
struct CodedSize {
  int width = 0;
  int height = 0;
};
CodedSize copyCodedSize(int width, int height);
// Luma PSNR (dB) of picture (8-bit 4:2:0) scaled down to copyCodedSize and back up as a copy's
// pictures are; 0 when it cannot be scaled.
double halfSizeLumaPsnr(const AVFrame* picture);
// A clip whose first picture comes back further from itself than this is coded at its own size.
inline constexpr double kMinHalfSizePsnr = 34.0;

// Pictures come out in order, each as a JPEG of its own (slice threads share one picture's work).
class IntraEncoder {
 public:
  // An encoder for pictures of width x height on up to threads threads, coding them at
  // copyCodedSize when the first picture keeps kMinHalfSizePsnr that way, else at their own size
  // (the codec opens at the first picture; when it does not, every picture fails); null when
  // there is no JPEG encoder. One pass: after finish() it takes nothing
  // more.
  // With maxBytesASecond, a first picture above 1280x720 kept at its own size whose JPEG would
  // not let a second of pictures fit in it fails (and so every picture), before the encoder for
  // that size opens.
  static std::unique_ptr<IntraEncoder> open(int width, int height, int threads,
                                            size_t maxBytesASecond = 0);

  // Whether picture can be copied: 8-bit 4:2:0 planar of the size given at open().
  bool accepts(const AVFrame* picture) const;
  // The share of the pictures' samples that is coded (1, or 1/4 when they are scaled down; 1
  // before the first picture).
  double codedShare() const;
  // Hands the picture over at quantiser scale quality (2 .. 31) and appends to out the pictures
  // done meanwhile (one failed picture has a null JPEG).
  void encode(const AVFrame* picture, int quality, double ptsSeconds, double durationSeconds,
              bool keyframe, std::vector<CopiedPicture>& out);
  // Appends the pictures still being encoded.
  void finish(std::vector<CopiedPicture>& out);

 private:
  IntraEncoder() = default;
  void collect(std::vector<CopiedPicture>& out);
  bool takeInput(const AVFrame* picture);
  bool openCodec(const AVFrame* first, int quality, double durationSeconds);
  size_t quartersBytes(const AVFrame* picture, int quality) const;

  int width_ = 0;  // of the pictures given
  int height_ = 0;
  int threads_ = 1;
  size_t maxBytesASecond_ = 0;
  kavlo::ffmpeg::CodecContextHandle codec_;  // null until the first picture
  kavlo::ffmpeg::FrameHandle input_{av_frame_alloc()};
  kavlo::ffmpeg::ScalerHandle scaler_;  // to the coded size, when it is smaller
  std::deque<CopiedPicture> pending_;   // handed over, not out yet (jpeg null)
  int64_t next_ = 0;
  bool failed_ = false;
};

class IntraDecoder {
 public:
  // A decoder taking its pictures from pool (null: FFmpeg's own); null when it does not open.
  static std::unique_ptr<IntraDecoder> open(FramePool* pool);

  // The picture of jpeg at width x height (0: the JPEG's own size), scaled up when it was coded
  // smaller; empty on failure.
  ConvertedFrame decode(const AVPacket& jpeg, int width = 0, int height = 0);

 private:
  IntraDecoder() = default;
  ConvertedFrame scaled(int width, int height);

  FramePool* pool_ = nullptr;
  kavlo::ffmpeg::CodecContextHandle codec_;
  kavlo::ffmpeg::FrameHandle frame_{av_frame_alloc()};
  kavlo::ffmpeg::ScalerHandle scaler_;
};

}  // namespace kavlo::output::ffmpeg
