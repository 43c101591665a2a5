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
#include "output/platform/ffmpeg/video_decoder.h"

namespace kavlo::output::ffmpeg {

// A picture to copy, as it comes out of the encoder: its JPEG (null: the picture failed) and what
// the caller said of it.
struct EncodedPicture {
  kavlo::ffmpeg::PacketHandle jpeg;
  double ptsSeconds = 0;
  double durationSeconds = 0;
  bool keyframe = false;
};

// Pictures come out in order, each as a JPEG of its own (slice threads share one picture's work).
class IntraEncoder {
 public:
  // An encoder for pictures of width x height on up to threads threads; null when the encoder
  // does not open. One pass: after finish() it takes nothing more.
  static std::unique_ptr<IntraEncoder> open(int width, int height, int threads);

  // Whether picture can be copied: 8-bit 4:2:0 planar of this encoder's size.
  bool accepts(const AVFrame* picture) const;
  // Hands the picture over at quantiser scale quality (2 .. 31) and appends to out the pictures
  // done meanwhile (one failed picture has a null JPEG).
  void encode(const AVFrame* picture, int quality, double ptsSeconds, double durationSeconds,
              bool keyframe, std::vector<EncodedPicture>& out);
  // Appends the pictures still being encoded.
  void finish(std::vector<EncodedPicture>& out);

 private:
  IntraEncoder() = default;
  void collect(std::vector<EncodedPicture>& out);

  kavlo::ffmpeg::CodecContextHandle codec_;
  kavlo::ffmpeg::FrameHandle input_{av_frame_alloc()};
  std::deque<EncodedPicture> pending_;  // handed over, not out yet (jpeg null)
  int64_t next_ = 0;
  bool failed_ = false;
};

class IntraDecoder {
 public:
  // A decoder taking its pictures from pool (null: FFmpeg's own); null when it does not open.
  static std::unique_ptr<IntraDecoder> open(FramePool* pool);

  // The picture of jpeg, sharing the decoded buffers; empty on failure.
  ConvertedFrame decode(const AVPacket& jpeg);

 private:
  IntraDecoder() = default;
  kavlo::ffmpeg::CodecContextHandle codec_;
  kavlo::ffmpeg::FrameHandle frame_{av_frame_alloc()};
};

}  // namespace kavlo::output::ffmpeg
