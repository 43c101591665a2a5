#include "output/platform/ffmpeg/decode_worker.h"

#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "common/ffmpeg/handles.h"
#include "common/ffmpeg/library_setup.h"
#include "output/platform/ffmpeg/av_util.h"
#include "output/platform/ffmpeg/intra_codec.h"
#include "output/platform/ffmpeg/video_decoder.h"

namespace kavlo::output::ffmpeg {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The run-up of an exact seek at least this many pictures past its keyframe is decoded by a
// decoder of its own with kRunUpThreads frame threads (where the machine has them), from the
// keyframe to the next one, where the playback decoder takes over: a keyframe needs nothing
// decoded before it, so the playback decoder keeps its own thread count (and memory) throughout.
// Frame threads shorten a chain of reference pictures only so much (bench/decoder), and cost
// CPU, so a short run-up stays on the playback decoder.
constexpr int kRunUpThreads = 6;
constexpr double kRunUpMinPictures = 8;

using kavlo::ffmpeg::FrameHandle;
using kavlo::ffmpeg::PacketHandle;

// A frame decoded ahead for the next lap that the loop head had no room for: queued first when
// the seek at the seam lets the worker continue.
struct HeldFrame {
  std::shared_ptr<VideoFrame> picture;
  size_t bytes = 0;
  double pts = 0;
  double duration = 0;
};

// The first seek's first copied picture, queued before the media is even open (a prepared asset's
// loader may still be giving the demuxer up).
struct EarlyStart {
  SeekCommand command;
  std::shared_ptr<const CopiedPicture> queued;  // null: nothing queued
  std::unique_ptr<IntraDecoder> decoder;
};

// Decodes picture from the copy and queues it for generation; false when it does not decode.
bool queueCopied(DecodeChannel& channel, uint64_t generation, IntraDecoder& decoder,
                 const CopiedPicture& picture) {
  ConvertedFrame converted = decoder.decode(*picture.jpeg, picture.width, picture.height);
  if (converted.frame == nullptr) return false;
  channel.push(generation, std::move(converted.frame), picture.ptsSeconds, picture.durationSeconds,
               converted.bytes);
  channel.countCopied();
  return true;
}

EarlyStart startEarly(DecodeChannel& channel, const DecoderSettings& settings) {
  EarlyStart early;
  std::optional<SeekCommand> command = channel.takeSeek();
  if (!command) return early;
  early.command = *command;
  if (settings.copy == nullptr || std::isfinite(command->resumeAfter)) return early;
  CopySpan span = settings.copy->spanFor(command->target);
  if (span.pictures.empty()) return early;
  early.decoder = IntraDecoder::open(settings.pool);
  if (early.decoder != nullptr &&
      queueCopied(channel, command->generation, *early.decoder, *span.pictures.front())) {
    early.queued = span.pictures.front();
  }
  return early;
}

// The run-up to the next lap of a loop, decoded during the segment's tail.
struct Lap {
  bool active = false;      // the decoder is positioned in the next lap, not the current one
  bool done = false;        // the head is complete: nothing more is decoded until the seam
  double target = 0;        // the loop start
  double resumeAfter = 0;   // frames up to this time are in the loop head already (NaN: none)
  double delivered = 0;     // the last frame this lap added to the head (NaN: none)
  double end = 0;           // the end of the segment
  bool reachedEnd = false;  // a segment shorter than the head: the run-up got past its end
};

// One worker's decoding state between seeks.
class Decoding {
 public:
  Decoding(DecodeChannel& channel, MediaSource& source, VideoDecoder& decoder, int threads,
           FramePool* pool, std::shared_ptr<const IntraCopy> copy)
      : channel_(channel),
        source_(source),
        playback_(decoder),
        decoder_(&decoder),
        pool_(pool),
        copy_(std::move(copy)),
        runUpThreads_(
            std::min(kRunUpThreads, static_cast<int>(std::thread::hardware_concurrency()))) {
    canRunUpApart_ = decoder.choice().path == DecodePath::kSoftware &&
                     runUpThreads_ > kavlo::ffmpeg::decoderThreadCount(threads);
    const AVStream* stream = source.videoStream();
    timeBase_ = stream->time_base;
    origin_ = source.videoOrigin();
    const double rate = source.info().frameRate;
    nominalDuration_ = rate > 0 ? 1.0 / rate : 1.0 / 30;
  }

  // Takes the first seek over, with what was queued for it before the media was open.
  void begin(EarlyStart early);
  void run();

 private:
  void startSeek(const SeekCommand& command);
  bool canContinueLap(const SeekCommand& command) const;
  void continueLap(const SeekCommand& command);
  void startLap();
  void takeLapFrame(const AVFrame* frame, double pts, double duration);
  void finishLap();
  void seekInput(double seconds);
  bool targetIsInside(double target) const;
  void readAndDecode();
  void sendToDecoder(const AVPacket* packet);
  void receiveFrames();
  void handleFrame(AVFrame* frame);
  void finishStream();
  void queue(const AVFrame* frame, double pts, double duration);
  void maybeRunUpApart(const AVPacket* packet, double seconds);
  void handOverToPlayback();
  // The looped segment's last pictures are all sent: takes them out and starts the next lap.
  void endSegment();
  // Takes every picture the decoder still holds (it then needs a flush before more input).
  void drainDecoder();
  void endRunUpApart();
  // Whether the copy serves the seek to target_ (then its pictures are queued first).
  bool startFromCopy();
  // Queues the next copied picture; at the span's end the decoder takes over.
  void queueFromCopy();
  // The decoder goes on after the pictures queued from the copy: from the span's keyframe, or
  // (at: NaN) with a run-up to the first picture not queued yet.
  void handOverFromCopy(double at);

  DecodeChannel& channel_;
  MediaSource& source_;
  VideoDecoder& playback_;
  VideoDecoder* decoder_;  // the playback decoder, or the run-up's own while it runs
  std::unique_ptr<VideoDecoder> runUp_;
  FramePool* pool_;
  const std::shared_ptr<const IntraCopy> copy_;
  std::unique_ptr<IntraDecoder> intraDecoder_;
  CopySpan span_;  // the copied pictures still to queue for this seek
  size_t spanNext_ = 0;
  int runUpThreads_;
  bool canRunUpApart_ = false;
  bool runUpUndecided_ = false;  // an exact seek's first packet decides who decodes its run-up
  // The keyframe where the playback decoder took over from the run-up's decoder: pictures before
  // it that the playback decoder puts out (leading pictures of an open GOP) lack references.
  double handedOverAt_ = kNaN;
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
  bool lapPending_ = false;  // the segment's end was reached: start the next lap's run-up
  Lap lap_;
  std::vector<HeldFrame> held_;
  PacketHandle packet_{av_packet_alloc()};
  FrameHandle frame_{av_frame_alloc()};
};

void Decoding::begin(EarlyStart early) {
  if (early.decoder != nullptr) intraDecoder_ = std::move(early.decoder);
  startSeek(early.command);
  if (early.queued == nullptr) return;
  const CopiedPicture& queued = *early.queued;
  queuedAny_ = true;
  resumeAfter_ = queued.ptsSeconds;
  lastPts_ = queued.ptsSeconds;
  lastEnd_ = std::max(lastEnd_, queued.ptsSeconds + queued.durationSeconds);
  // The span from the copy as it stands now goes on after that picture (else the decoder does,
  // showing only what comes after it).
  if (!span_.pictures.empty() &&
      std::fabs(span_.pictures.front()->ptsSeconds - queued.ptsSeconds) < kTimeEpsilon) {
    spanNext_ = 1;
    if (spanNext_ == span_.pictures.size()) handOverFromCopy(span_.handOverAt);
  }
}

void Decoding::run() {
  while (!channel_.stopRequested()) {
    if (auto command = channel_.takeSeek()) {
      startSeek(*command);
      continue;
    }
    if (lapPending_) {
      startLap();
      continue;
    }
    if (spanNext_ < span_.pictures.size()) {
      if (channel_.waitForRoom()) queueFromCopy();
      continue;
    }
    if (drained_ || lap_.done) {
      channel_.waitForCommand();
      continue;
    }
    // The next lap's run-up goes to the loop head, which has bounds of its own, not the queue.
    if (!lap_.active && !channel_.waitForRoom()) continue;
    readAndDecode();
  }
}

bool Decoding::targetIsInside(double target) const {
  const double duration = source_.info().durationSeconds;
  return std::isfinite(duration) && target < duration - 2 * nominalDuration_;
}

void Decoding::seekInput(double seconds) {
  const long long timestamp = secondsToTimestamp(std::max(0.0, seconds), origin_, timeBase_);
  const int stream = source_.info().videoStream;
  if (av_seek_frame(source_.format(), stream, timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
    // Some containers cannot seek by timestamp to a point before the first keyframe: start over.
    av_seek_frame(source_.format(), stream, origin_, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  }
  endRunUpApart();
  decoder_->flush();
}

bool Decoding::canContinueLap(const SeekCommand& command) const {
  if (!lap_.active || std::fabs(lap_.target - command.target) >= kTimeEpsilon) return false;
  // Everything the lap put in the head must be queued again by the seek, or it would be lost.
  return !std::isfinite(lap_.delivered) || (std::isfinite(command.resumeAfter) &&
                                            command.resumeAfter >= lap_.delivered - kTimeEpsilon);
}

void Decoding::continueLap(const SeekCommand& command) {
  generation_ = command.generation;
  target_ = command.target;
  resumeAfter_ = command.resumeAfter;
  targetInside_ = targetIsInside(target_);
  queuedAny_ = std::isfinite(resumeAfter_);
  haveSkipped_ = false;
  lastEnd_ = std::max(lastEnd_, std::isfinite(resumeAfter_) ? resumeAfter_ : 0.0);
  const bool lapComplete = lap_.reachedEnd;
  lap_ = Lap{};
  channel_.countLapContinued();
  std::vector<HeldFrame> held;
  held.swap(held_);
  for (HeldFrame& frame : held) {
    if (std::isfinite(resumeAfter_) && frame.pts <= resumeAfter_ + kTimeEpsilon) continue;
    channel_.push(generation_, std::move(frame.picture), frame.pts, frame.duration, frame.bytes);
    queuedAny_ = true;
  }
  if (lapComplete) {
    // The whole segment is in the loop head already: the next lap begins at once.
    lapPending_ = true;
  } else if (drained_) {
    // The run-up reached the end of the input: nothing more comes in this generation.
    channel_.markEnd(generation_, lastEnd_);
  }
}

void Decoding::startLap() {
  lapPending_ = false;
  span_ = CopySpan{};
  spanNext_ = 0;
  lap_ = Lap{
      true, false, target_, channel_.headEndFor(target_), kNaN, channel_.loopEndFor(generation_)};
  channel_.countLapStarted();
  held_.clear();
  inputEnded_ = false;
  drained_ = false;
  haveSkipped_ = false;
  lastEnd_ = 0;
  lastPts_ = kNaN;
  seekInput(target_);
}

void Decoding::takeLapFrame(const AVFrame* frame, double pts, double duration) {
  if (pts < lap_.target - kTimeEpsilon) {
    channel_.countEarlyDrop();
    return;
  }
  if (pts >= lap_.end - kTimeEpsilon) {
    // The segment ends within the head: the run-up is complete (what is left of the head past the
    // end is never queued).
    finishLap();
    lap_.reachedEnd = true;
    return;
  }
  if (lap_.reachedEnd) return;
  if (std::isfinite(lap_.resumeAfter) && pts <= lap_.resumeAfter + kTimeEpsilon) return;
  ConvertedFrame converted = decoder_->convert(frame);
  if (converted.frame == nullptr) return;
  if (!lap_.done &&
      channel_.pushHead(lap_.target, converted.frame, pts, duration, converted.bytes)) {
    lap_.delivered = pts;
    return;
  }
  finishLap();
  held_.push_back({std::move(converted.frame), converted.bytes, pts, duration});
}

void Decoding::finishLap() {
  if (lap_.done) return;
  lap_.done = true;
  channel_.countLapReady();
}

void Decoding::startSeek(const SeekCommand& command) {
  lapPending_ = false;
  span_ = CopySpan{};
  spanNext_ = 0;
  if (canContinueLap(command)) {
    continueLap(command);
    return;
  }
  lap_ = Lap{};
  held_.clear();
  generation_ = command.generation;
  target_ = command.target;
  resumeAfter_ = command.resumeAfter;
  targetInside_ = targetIsInside(target_);
  inputEnded_ = false;
  drained_ = false;
  queuedAny_ = std::isfinite(resumeAfter_);  // the seek queued the loop head
  haveSkipped_ = false;
  lastEnd_ = std::isfinite(resumeAfter_) ? resumeAfter_ : 0;
  lastPts_ = kNaN;
  if (startFromCopy()) return;
  seekInput(target_);
  runUpUndecided_ = canRunUpApart_ && targetInside_ && !std::isfinite(resumeAfter_);
}

bool Decoding::startFromCopy() {
  // Not when the loop head queued pictures already, nor for a target past the last picture.
  if (copy_ == nullptr || std::isfinite(resumeAfter_) || !targetInside_) return false;
  CopySpan span = copy_->spanFor(target_);
  if (span.pictures.empty()) return false;
  if (intraDecoder_ == nullptr) intraDecoder_ = IntraDecoder::open(pool_);
  if (intraDecoder_ == nullptr) return false;
  endRunUpApart();
  span_ = std::move(span);
  spanNext_ = 0;
  return true;
}

void Decoding::queueFromCopy() {
  const CopiedPicture& picture = *span_.pictures[spanNext_];
  const double loopEnd = channel_.loopEndFor(generation_);
  if (queuedAny_ && std::isfinite(loopEnd) && picture.ptsSeconds >= loopEnd - kTimeEpsilon) {
    // The looped segment ends inside the span: the next lap starts (from the decoder).
    span_ = CopySpan{};
    spanNext_ = 0;
    lapPending_ = true;
    return;
  }
  if (!queueCopied(channel_, generation_, *intraDecoder_, picture)) {
    handOverFromCopy(kNaN);
    return;
  }
  ++spanNext_;
  queuedAny_ = true;
  resumeAfter_ = picture.ptsSeconds;
  lastPts_ = picture.ptsSeconds;
  lastEnd_ = std::max(lastEnd_, picture.ptsSeconds + picture.durationSeconds);
  if (spanNext_ == span_.pictures.size()) handOverFromCopy(span_.handOverAt);
}

void Decoding::handOverFromCopy(double at) {
  span_ = CopySpan{};
  spanNext_ = 0;
  if (at == kCopyReachesTheEnd) {
    // The copy reached the end of the stream: nothing more comes in this generation.
    inputEnded_ = true;
    finishStream();
    return;
  }
  // Pictures up to resumeAfter_ are queued: the decoder shows only those after them, from the
  // keyframe, or with a run-up from the keyframe before the target.
  seekInput(std::isfinite(at) ? at : target_);
  runUpUndecided_ = !std::isfinite(at) && canRunUpApart_;
}

void Decoding::maybeRunUpApart(const AVPacket* packet, double seconds) {
  const bool keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  if (runUp_ && keyframe && seconds > target_ + kTimeEpsilon) {
    handOverToPlayback();
    handedOverAt_ = seconds;
  }
  if (!runUpUndecided_) return;
  runUpUndecided_ = false;
  if (!keyframe || seconds > target_ - kRunUpMinPictures * nominalDuration_) return;
  DecodeOptions options;
  options.softwareForced = true;
  kavlo::Result<std::unique_ptr<VideoDecoder>> opening =
      VideoDecoder::open(source_.videoStream(), runUpThreads_, pool_, options);
  if (!opening) return;  // the playback decoder runs up, as for a short run-up
  runUp_ = std::move(*opening);
  decoder_ = runUp_.get();
  channel_.countRunUpApart();
}

void Decoding::drainDecoder() {
  decoder_->send(nullptr);
  while (decoder_->receive(frame_.get()) == 0) {
    handleFrame(frame_.get());
    av_frame_unref(frame_.get());
  }
}

void Decoding::endSegment() {
  drainDecoder();
  // The next lap's run-up starts from a flushed decoder (the seek back flushes it).
  lapPending_ = true;
}

void Decoding::handOverToPlayback() {
  // Everything sent to the run-up's decoder comes out before the keyframe goes to the playback
  // decoder (flushed at the seek), so the pictures stay in order.
  drainDecoder();
  endRunUpApart();
}

void Decoding::endRunUpApart() {
  runUpUndecided_ = false;
  handedOverAt_ = kNaN;
  if (!runUp_) return;
  decoder_ = &playback_;
  runUp_.reset();  // its pictures handed out stay valid (reference-counted buffers)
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
        if (pts != AV_NOPTS_VALUE && !lap_.active) {
          maybeRunUpApart(packet_.get(), timestampSeconds(pts, origin_, timeBase_));
        }
        const double target = lap_.active ? lap_.target : target_;
        const double resumeAfter = lap_.active ? lap_.resumeAfter : resumeAfter_;
        const double showFrom =
            std::isfinite(resumeAfter) ? std::max(target, resumeAfter + nominalDuration_) : target;
        const bool beforeTarget =
            targetInside_ && pts != AV_NOPTS_VALUE &&
            timestampSeconds(pts, origin_, timeBase_) < showFrom - nominalDuration_ - kTimeEpsilon;
        // Past the end of the looped segment nothing is shown: only what pictures before the end
        // refer to is decoded, and once no picture before the end can follow (decoding times
        // never fall, and no picture shows before it is decoded) the decoder gives up the rest.
        const double loopEnd = lap_.active ? kNaN : channel_.loopEndFor(generation_);
        const bool pastEnd = std::isfinite(loopEnd) && pts != AV_NOPTS_VALUE &&
                             timestampSeconds(pts, origin_, timeBase_) >= loopEnd - kTimeEpsilon;
        if (pastEnd && packet_->dts != AV_NOPTS_VALUE &&
            timestampSeconds(packet_->dts, origin_, timeBase_) >= loopEnd - kTimeEpsilon) {
          av_packet_unref(packet_.get());
          endSegment();
          return;
        }
        decoder_->setSkipUnreferenced(beforeTarget || pastEnd);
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
    if (decoder_->send(packet) != AVERROR(EAGAIN)) return;
    receiveFrames();
    // At the segment's end the packet belongs to the lap that ends: the next one starts afresh.
    if (drained_ || lapPending_) return;
  }
}

void Decoding::receiveFrames() {
  while (true) {
    const int status = decoder_->receive(frame_.get());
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
  channel_.countDecoded();
  if (lap_.active) {
    takeLapFrame(frame, pts, duration);
    return;
  }
  // Past the end of the looped segment: never shown (the seam shows the loop start instead).
  if (lapPending_) return;
  if (std::isfinite(handedOverAt_) && pts < handedOverAt_ - kTimeEpsilon) return;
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
  const double loopEnd = channel_.loopEndFor(generation_);
  if (queuedAny_ && std::isfinite(loopEnd) && pts >= loopEnd - kTimeEpsilon) {
    lapPending_ = true;
    return;
  }
  queue(frame, pts, duration);
}

void Decoding::queue(const AVFrame* frame, double pts, double duration) {
  ConvertedFrame converted = decoder_->convert(frame);
  if (converted.frame == nullptr) return;
  channel_.push(generation_, std::move(converted.frame), pts, duration, converted.bytes);
  queuedAny_ = true;
}

void Decoding::finishStream() {
  if (drained_) return;
  drained_ = true;
  if (lap_.active) {
    // The next lap's run-up met the end of the input: the head is as long as it gets.
    finishLap();
    return;
  }
  if (!queuedAny_ && !std::isfinite(resumeAfter_) && haveSkipped_) {
    // The target lies beyond the last frame: the last frame is what stays shown.
    queue(lastSkipped_.get(), lastSkippedPts_, lastSkippedDuration_);
  }
  av_frame_unref(lastSkipped_.get());
  haveSkipped_ = false;
  channel_.markEnd(generation_, lastEnd_);
  // A segment that ends with the last frame loops from here as well.
  const double loopEnd = channel_.loopEndFor(generation_);
  if (queuedAny_ && std::isfinite(loopEnd) && lastEnd_ >= loopEnd - nominalDuration_ / 2) {
    lapPending_ = true;
  }
}

}  // namespace

void runDecodeWorker(const std::shared_ptr<DecodeChannel>& channel, const SourceProvider& provider,
                     DecoderSettings settings) {
  silenceLibraryLogging();
  EarlyStart early = startEarly(*channel, settings);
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
    Decoding decoding(*channel, source, *decoder, settings.threads, settings.pool, settings.copy);
    decoding.begin(std::move(early));
    decoding.run();
  }
  if (settings.shelf != nullptr) settings.shelf->park(std::move(decoder));
}

}  // namespace kavlo::output::ffmpeg
