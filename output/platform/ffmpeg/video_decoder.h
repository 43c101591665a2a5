// Decodes one video stream into frames the compositor can draw.
//
// Wraps an AVCodecContext opened for the stream, and turns decoded AVFrames into VideoFrames:
// I420 and NV12 pictures are handed over without a copy (the VideoFrame keeps the decoder's
// reference-counted buffers alive), every other pixel format is converted to I420 with libswscale.
//
// Hardware or software, chosen per stream at run time (decode_path.h): where the process has a
// hardware device that decodes the stream, the decoder runs on it (one thread: the device does the
// work) and each picture is copied out of the device into a picture from the backend's FramePool,
// as NV12 for 8-bit 4:2:0 streams, so the pool's bound covers those pictures too. Otherwise it is
// FFmpeg's software decoder with frame and slice threads as the codec allows, its pictures taken
// from the FramePool. While a hardware decoder is on its first pictures, the packets it was given
// since the last flush are kept (references, at most kMaxKeptPackets and kMaxKeptBytes); when it
// fails or FFmpeg turns out to decode the stream in software, a software decoder takes the stream
// over, decodes the kept packets again and drops the pictures already handed out, so the caller
// sees one unbroken sequence and no error. Used by one decode worker thread only.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/ffmpeg/handles.h"
#include "common/result/result.h"
#include "output/platform/ffmpeg/decode_path.h"
#include "output/platform/ffmpeg/frame_pool.h"
#include "output/platform/video_frame.h"

namespace kavlo::output::ffmpeg {

struct ConvertedFrame {
  std::shared_ptr<VideoFrame> frame;  // null when the picture could not be converted
  size_t bytes = 0;                   // memory held by the picture
};

// How a decoder chooses between hardware and software.
struct DecodeOptions {
  bool softwareForced = false;
  AVBufferRef* device = nullptr;  // a hardware device context, or null; the decoder refers to it
  bool logChoice = false;         // one line on standard error at open and at a fall-back
  // Tests on machines without a device: when 0 or more, the decoder starts on a stand-in for a
  // hardware decoder (a one-thread software decoder, watched like a hardware one) that fails at
  // the picture of this number.
  int simulatedHardwareFailureAt = -1;
};

// The options of this process: its switches (decodeSwitches) and its device (sharedDecodeDevice,
// never opened while software decoding is forced).
DecodeOptions processDecodeOptions();

class VideoDecoder {
 public:
  // Packets kept for a fall-back at most (their count and their bytes); a hardware decoder that
  // has produced fewer than FirstPicturesWatch::kWatchedPictures pictures by then (a long run-up
  // to a seek target) is trusted as it is.
  static constexpr size_t kMaxKeptPackets = 600;
  static constexpr size_t kMaxKeptBytes = size_t{16} << 20;

  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Opens a decoder for stream with up to threads worker threads (0 or less: the shared default,
  // kavlo::ffmpeg::decoderThreadCount), taking its pictures from pool (null: FFmpeg's own
  // buffers; otherwise the pool must outlive the decoder). On failure the error holds FFmpeg's
  // code and its text. Hardware or software as processDecodeOptions() says.
  static kavlo::Result<std::unique_ptr<VideoDecoder>> open(const AVStream* stream, int threads,
                                                           FramePool* pool);
  static kavlo::Result<std::unique_ptr<VideoDecoder>> open(const AVStream* stream, int threads,
                                                           FramePool* pool,
                                                           const DecodeOptions& options);

  // avcodec_send_packet / avcodec_receive_frame (a null packet starts draining). Pictures come
  // out in memory (never as hardware surfaces).
  int send(const AVPacket* packet);
  int receive(AVFrame* frame);
  // Drops every buffered frame and packet (after a seek).
  void flush();
  // Whether the decoder may skip pictures that no other picture refers to (set before sending
  // the packets of pictures that are never shown, the run-up to an exact seek target).
  void setSkipUnreferenced(bool skip);

  // Which decoder the stream is on now, and why.
  DecodeChoice choice() const { return choice_; }

  // Whether this decoder, flushed, decodes stream exactly as one newly opened for it with threads
  // and pool would: same codec, codec parameters (extradata included), time base and settings.
  bool decodesLikeNew(const AVStream* stream, int threads, const FramePool* pool) const;

  // A VideoFrame for a decoded picture: shares the picture's buffers when it is I420 or NV12,
  // converts it to I420 otherwise. ptsSeconds and serial are left for the caller.
  ConvertedFrame convert(const AVFrame* decoded);

 private:
  struct KeptPacket {
    kavlo::ffmpeg::PacketHandle packet;  // null: the drain
    bool skipUnreferenced = false;
  };

  VideoDecoder() = default;
  ConvertedFrame convertToI420(const AVFrame* decoded);
  kavlo::Result<kavlo::ffmpeg::CodecContextHandle> openSoftware() const;
  HardwareEvent takeHardwarePicture(int status, AVFrame* frame);
  bool copyFromDevice(AVFrame* frame) const;
  void keep(const AVPacket* packet);
  void endWatch();
  bool fallBack(SoftwareReason reason);
  void replayKeptPackets();
  void collectReplayed(AVFrame* scratch);
  void logChoice() const;

  kavlo::ffmpeg::CodecContextHandle codec_;
  DecodeChoice choice_;
  bool onHardware_ = false;
  bool logChoice_ = false;
  int simulatedFailureAt_ = -1;
  int simulatedPictures_ = 0;  // pictures the stand-in has decoded
  FirstPicturesWatch watch_;
  std::vector<KeptPacket> kept_;  // while watching a hardware decoder: since the last flush
  size_t keptBytes_ = 0;
  int deliveredSinceFlush_ = 0;  // pictures handed out since the last flush
  int skipAfterFallBack_ = 0;    // pictures of the replay already handed out by the hardware
  std::deque<kavlo::ffmpeg::FrameHandle> replayed_;  // decoded during the replay, not yet taken
  bool skipUnreferenced_ = false;
  kavlo::ffmpeg::ScalerHandle scaler_;
  // What it was opened for.
  kavlo::ffmpeg::CodecParametersHandle parameters_;
  AVRational timeBase_{0, 1};
  int requestedThreads_ = 0;
  FramePool* pool_ = nullptr;
};

// Memory held by a frame's reference-counted buffers, in bytes.
size_t frameBytes(const AVFrame* frame);

// A VideoFrame sharing a decoded I420 (or full-range I420) or NV12 picture's buffers; empty for
// any other format.
ConvertedFrame sharePicture(const AVFrame* decoded);

}  // namespace kavlo::output::ffmpeg
