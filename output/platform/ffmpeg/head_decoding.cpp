#include "output/platform/ffmpeg/head_decoding.h"

#include <algorithm>
#include <cmath>

#include "common/ffmpeg/handles.h"
#include "output/platform/ffmpeg/av_util.h"

namespace kavlo::output::ffmpeg {
namespace {

// One head being decoded: where it starts, what is collected so far.
class HeadRun {
 public:
  HeadRun(MediaSource& source, VideoDecoder& decoder, double target, const HeadBound& bound,
          std::atomic<uint64_t>& serials)
      : source_(source),
        decoder_(decoder),
        target_(target),
        bound_(bound),
        serials_(serials),
        timeBase_(source.videoStream()->time_base),
        origin_(source.videoOrigin()) {
    const double rate = source.info().frameRate;
    nominal_ = rate > 0 ? 1.0 / rate : 1.0 / 30;
  }

  std::vector<DecodedFrame> run(const std::function<bool()>& giveUp) {
    if (packet_ == nullptr || frame_ == nullptr) return {};
    const int stream = source_.info().videoStream;
    const long long timestamp = secondsToTimestamp(std::max(0.0, target_), origin_, timeBase_);
    if (av_seek_frame(source_.format(), stream, timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
      av_seek_frame(source_.format(), stream, origin_, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    }
    decoder_.flush();
    while (!complete_ && !(giveUp && giveUp())) step();
    // The pictures past the head still in the decoder (frame threads, reordering, references)
    // go back to the pool now rather than when the decoder is next used, which for the last
    // head of a prepared clip may be never.
    decoder_.flush();
    decoder_.setSkipUnreferenced(false);
    return std::move(head_);
  }

 private:
  void step() {
    if (inputEnded_) {
      receive();
      return;
    }
    const int status = av_read_frame(source_.format(), packet_.get());
    if (status == AVERROR(EAGAIN)) return;
    if (status < 0) {
      inputEnded_ = true;
      send(nullptr);
      receive();
      return;
    }
    if (packet_->stream_index == source_.info().videoStream) {
      const long long pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
      decoder_.setSkipUnreferenced(pts != AV_NOPTS_VALUE &&
                                   timestampSeconds(pts, origin_, timeBase_) <
                                       target_ - nominal_ - kTimeEpsilon);
      send(packet_.get());
    }
    av_packet_unref(packet_.get());
    receive();
  }

  void send(const AVPacket* packet) {
    // EAGAIN: output must be taken first; bounded in case a decoder breaks that promise.
    for (int attempt = 0; attempt < 64 && !complete_; ++attempt) {
      if (decoder_.send(packet) != AVERROR(EAGAIN)) return;
      receive();
    }
  }

  void receive() {
    while (!complete_) {
      const int status = decoder_.receive(frame_.get());
      if (status == AVERROR_EOF || (status < 0 && inputEnded_ && status != AVERROR(EAGAIN))) {
        complete_ = true;
        return;
      }
      if (status < 0) {
        // EAGAIN: more input wanted. After the end of input EAGAIN cannot repeat for long: the
        // drain ends with EOF.
        return;
      }
      take(frame_.get());
      av_frame_unref(frame_.get());
    }
  }

  void take(const AVFrame* frame) {
    const PictureTiming timing =
        pictureTiming(frame, origin_, timeBase_,
                      head_.empty() ? 0.0 : head_.back().ptsSeconds + nominal_, nominal_);
    const double pts = timing.ptsSeconds;
    if (pts < target_ - kTimeEpsilon) return;
    ConvertedFrame converted = decoder_.convert(frame);
    if (converted.frame == nullptr) {
      complete_ = true;
      return;
    }
    DecodedFrame decoded{nullptr, pts, timing.durationSeconds, converted.bytes};
    if (!headHasRoom(bound_, head_, decoded)) {
      complete_ = true;
      return;
    }
    converted.frame->ptsSeconds = pts;
    converted.frame->serial = serials_.fetch_add(1) + 1;
    decoded.frame = std::move(converted.frame);
    head_.push_back(std::move(decoded));
  }

  MediaSource& source_;
  VideoDecoder& decoder_;
  const double target_;
  const HeadBound bound_;
  std::atomic<uint64_t>& serials_;
  const AVRational timeBase_;
  const long long origin_;
  double nominal_ = 1.0 / 30;
  bool inputEnded_ = false;
  bool complete_ = false;
  std::vector<DecodedFrame> head_;
  kavlo::ffmpeg::PacketHandle packet_{av_packet_alloc()};
  kavlo::ffmpeg::FrameHandle frame_{av_frame_alloc()};
};

}  // namespace

std::vector<DecodedFrame> decodeHead(MediaSource& source, VideoDecoder& decoder, double target,
                                     const HeadBound& bound, std::atomic<uint64_t>& serials,
                                     const std::function<bool()>& giveUp) {
  if (!source.hasVideo() || bound.frames == 0 || bound.bytes == 0) return {};
  HeadRun run(source, decoder, target, bound, serials);
  return run.run(giveUp);
}

std::vector<double> keyframeTimes(MediaSource& source, size_t count,
                                  const std::function<bool()>& giveUp) {
  std::vector<double> times;
  kavlo::ffmpeg::PacketHandle packet(av_packet_alloc());
  if (!source.hasVideo() || count == 0 || packet == nullptr) return times;
  const int stream = source.info().videoStream;
  const AVRational timeBase = source.videoStream()->time_base;
  const long long origin = source.videoOrigin();
  if (av_seek_frame(source.format(), stream, origin, AVSEEK_FLAG_BACKWARD) < 0) return times;
  bool first = true;
  while (times.size() < count && !(giveUp && giveUp())) {
    const int status = av_read_frame(source.format(), packet.get());
    if (status == AVERROR(EAGAIN)) continue;
    if (status < 0) break;
    if (packet->stream_index == stream && (packet->flags & AV_PKT_FLAG_KEY) != 0 &&
        packet->pts != AV_NOPTS_VALUE) {
      if (!first) times.push_back(timestampSeconds(packet->pts, origin, timeBase));
      first = false;
    }
    av_packet_unref(packet.get());
  }
  return times;
}

}  // namespace kavlo::output::ffmpeg
