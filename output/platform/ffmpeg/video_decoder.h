// Decodes one video stream into frames the compositor can draw.
//
// Wraps an AVCodecContext opened for the stream with frame and slice threads as the codec allows
// (its pictures taken from the backend's FramePool when one is given), and turns decoded AVFrames
// into VideoFrames: I420 and NV12 pictures are handed over without a copy (the VideoFrame keeps the
// decoder's reference-counted buffers alive), every other pixel format is converted to I420 with
// libswscale. Used by one decode worker thread only.
#pragma once

#include <memory>
#include <string>

#include "common/ffmpeg/handles.h"
#include "common/result/result.h"
#include "output/platform/ffmpeg/frame_pool.h"
#include "output/platform/video_frame.h"

namespace kavlo::output::ffmpeg {

struct ConvertedFrame {
  std::shared_ptr<VideoFrame> frame;  // null when the picture could not be converted
  size_t bytes = 0;                   // memory held by the picture
};

class VideoDecoder {
 public:
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Opens a decoder for stream with up to threads worker threads (0 or less: the shared default,
  // kavlo::ffmpeg::decoderThreadCount), taking its pictures from pool (null: FFmpeg's own
  // buffers; otherwise the pool must outlive the decoder). On failure the error holds FFmpeg's
  // code and its text.
  static kavlo::Result<std::unique_ptr<VideoDecoder>> open(const AVStream* stream, int threads,
                                                           FramePool* pool);

  // avcodec_send_packet / avcodec_receive_frame (a null packet starts draining).
  int send(const AVPacket* packet) { return avcodec_send_packet(codec_.get(), packet); }
  int receive(AVFrame* frame) { return avcodec_receive_frame(codec_.get(), frame); }
  // Drops every buffered frame and packet (after a seek).
  void flush() { avcodec_flush_buffers(codec_.get()); }
  // Whether the decoder may skip pictures that no other picture refers to (set before sending
  // the packets of pictures that are never shown, the run-up to an exact seek target).
  void setSkipUnreferenced(bool skip) {
    codec_->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
  }

  // Whether this decoder, flushed, decodes stream exactly as one newly opened for it with threads
  // and pool would: same codec, codec parameters (extradata included), time base and settings.
  bool decodesLikeNew(const AVStream* stream, int threads, const FramePool* pool) const;

  // A VideoFrame for a decoded picture: shares the picture's buffers when it is I420 or NV12,
  // converts it to I420 otherwise. ptsSeconds and serial are left for the caller.
  ConvertedFrame convert(const AVFrame* decoded);

 private:
  VideoDecoder() = default;
  ConvertedFrame convertToI420(const AVFrame* decoded);

  kavlo::ffmpeg::CodecContextHandle codec_;
  kavlo::ffmpeg::ScalerHandle scaler_;
  // What it was opened for.
  kavlo::ffmpeg::CodecParametersHandle parameters_;
  AVRational timeBase_{0, 1};
  int requestedThreads_ = 0;
  FramePool* pool_ = nullptr;
};

// Memory held by a frame's reference-counted buffers, in bytes.
size_t frameBytes(const AVFrame* frame);

}  // namespace kavlo::output::ffmpeg
