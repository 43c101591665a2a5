#include "output/platform/ffmpeg/decode_worker.h"

#include <cmath>
#include <limits>

#include "common/ffmpeg/handles.h"
#include "output/platform/ffmpeg/av_util.h"
#include "output/platform/ffmpeg/video_decoder.h"

namespace kavlo::output::ffmpeg {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using kavlo::ffmpeg::FrameHandle;
using kavlo::ffmpeg::PacketHandle;

// One worker's decoding state between seeks.
class Decoding {
 public:
  Decoding(DecodeChannel& channel, MediaSource& source, VideoDecoder& decoder)
      : channel_(channel), source_(source), decoder_(decoder) {
    const AVStream* stream = source.videoStream();
    timeBase_ = stream->time_base;
    origin_ = source.videoOrigin();
    const double rate = source.info().frameRate;
    nominalDuration_ = rate > 0 ? 1.0 / rate : 1.0 / 30;
  }

  void run();

 private:
  void startSeek(const SeekCommand& command);
  void readAndDecode();
  void sendToDecoder(const AVPacket* packet);
  void receiveFrames();
  void handleFrame(AVFrame* frame);
  void finishStream();
  void queue(const AVFrame* frame, double pts, double duration);

  DecodeChannel& channel_;
  MediaSource& source_;
  VideoDecoder& decoder_;
  AVRational timeBase_{};
  long long origin_ = 0;
  double nominalDuration_ = 1.0 / 30;

  uint64_t generation_ = 0;
  double target_ = 0;
  bool targetInside_ = false;  // the target lies before the last picture
  double resumeAfter_ = kNaN;
  bool inputEnded_ = false;
  bool drained_ = false;
  bool queuedAny_ = false;
  double lastEnd_ = 0;
  double lastPts_ = kNaN;
  FrameHandle lastSkipped_{av_frame_alloc()};
  bool haveSkipped_ = false;
  double lastSkippedPts_ = 0;
  double lastSkippedDuration_ = 0;
  PacketHandle packet_{av_packet_alloc()};
  FrameHandle frame_{av_frame_alloc()};
};

void Decoding::run() {
  while (!channel_.stopRequested()) {
    if (auto command = channel_.takeSeek()) {
      startSeek(*command);
      continue;
    }
    if (drained_) {
      channel_.waitForCommand();
      continue;
    }
    if (!channel_.waitForRoom()) continue;
    readAndDecode();
  }
}

void Decoding::startSeek(const SeekCommand& command) {
  generation_ = command.generation;
  target_ = command.target;
  resumeAfter_ = command.resumeAfter;
  const double duration = source_.info().durationSeconds;
  targetInside_ = std::isfinite(duration) && target_ < duration - 2 * nominalDuration_;
  inputEnded_ = false;
  drained_ = false;
  queuedAny_ = false;
  haveSkipped_ = false;
  lastEnd_ = std::isfinite(resumeAfter_) ? resumeAfter_ : 0;
  lastPts_ = kNaN;
  const long long timestamp = secondsToTimestamp(std::max(0.0, target_), origin_, timeBase_);
  const int stream = source_.info().videoStream;
  if (av_seek_frame(source_.format(), stream, timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
    // Some containers cannot seek by timestamp to a point before the first keyframe: start over.
    av_seek_frame(source_.format(), stream, origin_, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  }
  decoder_.flush();
}

void Decoding::readAndDecode() {
  if (!inputEnded_) {
    const int status = av_read_frame(source_.format(), packet_.get());
    if (status == AVERROR(EAGAIN)) return;
    if (status < 0) {
      // End of file, or a read error that ends the stream the same way: drain the decoder.
      inputEnded_ = true;
      sendToDecoder(nullptr);
    } else {
      if (packet_->stream_index == source_.info().videoStream) {
        // Pictures before the seek target (or already queued from the loop head) are not shown
        // again: those nothing refers to need not be decoded at all, which shortens the run-up
        // from the keyframe. (Not for a target past the end, where the last picture decoded is
        // the one shown.)
        const long long pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
        const double showFrom = std::isfinite(resumeAfter_)
                                    ? std::max(target_, resumeAfter_ + nominalDuration_)
                                    : target_;
        const bool beforeTarget =
            targetInside_ && pts != AV_NOPTS_VALUE &&
            timestampSeconds(pts, origin_, timeBase_) < showFrom - nominalDuration_ - kTimeEpsilon;
        decoder_.setSkipUnreferenced(beforeTarget);
        sendToDecoder(packet_.get());
      }
      av_packet_unref(packet_.get());
    }
  }
  receiveFrames();
}

void Decoding::sendToDecoder(const AVPacket* packet) {
  // EAGAIN: the decoder holds output that must be taken first; then it accepts the packet.
  // Bounded, in case a decoder breaks that promise.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (decoder_.send(packet) != AVERROR(EAGAIN)) return;
    receiveFrames();
    if (drained_) return;
  }
}

void Decoding::receiveFrames() {
  while (true) {
    const int status = decoder_.receive(frame_.get());
    if (status == AVERROR_EOF) {
      finishStream();
      return;
    }
    if (status < 0) {
      // EAGAIN: the decoder wants more input. Other errors (a damaged picture) skip the picture;
      // at the end of the input nothing more can come.
      if (inputEnded_ && status != AVERROR(EAGAIN)) finishStream();
      return;
    }
    handleFrame(frame_.get());
    av_frame_unref(frame_.get());
  }
}

void Decoding::handleFrame(AVFrame* frame) {
  const PictureTiming timing =
      pictureTiming(frame, origin_, timeBase_,
                    std::isfinite(lastPts_) ? lastPts_ + nominalDuration_ : 0.0, nominalDuration_);
  const double pts = timing.ptsSeconds;
  const double duration = timing.durationSeconds;
  lastPts_ = pts;
  lastEnd_ = std::max(lastEnd_, pts + duration);
  if (std::isfinite(resumeAfter_) && pts <= resumeAfter_ + kTimeEpsilon) return;
  if (pts < target_ - kTimeEpsilon) {
    // Before the seek target: never shown. Kept in case the target lies beyond the last frame.
    channel_.countEarlyDrop();
    av_frame_unref(lastSkipped_.get());
    haveSkipped_ = av_frame_ref(lastSkipped_.get(), frame) == 0;
    lastSkippedPts_ = pts;
    lastSkippedDuration_ = duration;
    return;
  }
  queue(frame, pts, duration);
}

void Decoding::queue(const AVFrame* frame, double pts, double duration) {
  ConvertedFrame converted = decoder_.convert(frame);
  if (converted.frame == nullptr) return;
  channel_.push(generation_, std::move(converted.frame), pts, duration, converted.bytes);
  queuedAny_ = true;
}

void Decoding::finishStream() {
  if (drained_) return;
  drained_ = true;
  if (!queuedAny_ && !std::isfinite(resumeAfter_) && haveSkipped_) {
    // The target lies beyond the last frame: the last frame is what stays shown.
    queue(lastSkipped_.get(), lastSkippedPts_, lastSkippedDuration_);
  }
  av_frame_unref(lastSkipped_.get());
  haveSkipped_ = false;
  channel_.markEnd(generation_, lastEnd_);
}

}  // namespace

void runDecodeWorker(const std::shared_ptr<DecodeChannel>& channel, const SourceProvider& provider,
                     DecoderSettings settings) {
  silenceLibraryLogging();
  OpenResult opened = provider([&channel] { return channel->stopRequested(); });
  if (!opened) {
    channel->markFailed(opened.error().message);
    return;
  }
  MediaSource& source = **opened;
  if (!source.hasVideo()) {
    channel->markFailed(errorText(source.info().videoError));
    return;
  }
  const AVStream* stream = source.videoStream();
  std::unique_ptr<VideoDecoder> decoder =
      settings.shelf != nullptr ? settings.shelf->take(stream, settings.threads, settings.pool)
                                : nullptr;
  if (decoder == nullptr) {
    kavlo::Result<std::unique_ptr<VideoDecoder>> opening =
        VideoDecoder::open(stream, settings.threads, settings.pool);
    if (!opening) {
      channel->markFailed(opening.error().message);
      return;
    }
    decoder = std::move(*opening);
  }
  channel->markOpen();
  {
    Decoding decoding(*channel, source, *decoder);
    decoding.run();
  }
  if (settings.shelf != nullptr) settings.shelf->park(std::move(decoder));
}

}  // namespace kavlo::output::ffmpeg
