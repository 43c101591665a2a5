#include "output/platform/ffmpeg/head_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/ffmpeg/handles.h"
#include "output/platform/ffmpeg/av_util.h"

namespace kavlo::output::ffmpeg {
namespace {

// One run of decoding from a point of the file: where it starts, when it is complete.
class DecodeRun {
 public:
  DecodeRun(MediaSource& source, VideoDecoder& decoder, double target)
      : source_(source),
        decoder_(decoder),
        target_(target),
        timeBase_(source.videoStream()->time_base),
        origin_(source.videoOrigin()) {
    const double rate = source.info().frameRate;
    nominal_ = rate > 0 ? 1.0 / rate : 1.0 / 30;
  }

  // Whether the run stopped at the end of the stream (not at the sink's word or a give-up).
  bool run(const PictureSink& sink, const std::function<bool()>& giveUp) {
    if (packet_ == nullptr || frame_ == nullptr) return false;
    sink_ = &sink;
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
    return streamEnded_;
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
        streamEnded_ = true;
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
    const PictureTiming timing = pictureTiming(
        frame, origin_, timeBase_, std::isfinite(lastPts_) ? lastPts_ + nominal_ : 0.0, nominal_);
    lastPts_ = timing.ptsSeconds;
    if (timing.ptsSeconds < target_ - kTimeEpsilon) return;
    if (!(*sink_)(frame, timing)) complete_ = true;
  }

  MediaSource& source_;
  VideoDecoder& decoder_;
  const double target_;
  const AVRational timeBase_;
  const long long origin_;
  double nominal_ = 1.0 / 30;
  double lastPts_ = std::numeric_limits<double>::quiet_NaN();
  bool inputEnded_ = false;
  bool complete_ = false;
  bool streamEnded_ = false;
  const PictureSink* sink_ = nullptr;
  kavlo::ffmpeg::PacketHandle packet_{av_packet_alloc()};
  kavlo::ffmpeg::FrameHandle frame_{av_frame_alloc()};
};

}  // namespace

bool decodePictures(MediaSource& source, VideoDecoder& decoder, double target,
                    const PictureSink& sink, const std::function<bool()>& giveUp) {
  if (!source.hasVideo()) return false;
  return DecodeRun(source, decoder, target).run(sink, giveUp);
}

std::vector<DecodedFrame> decodeHead(MediaSource& source, VideoDecoder& decoder, double target,
                                     const HeadBound& bound, std::atomic<uint64_t>& serials,
                                     const std::function<bool()>& giveUp) {
  if (!source.hasVideo() || bound.frames == 0 || bound.bytes == 0) return {};
  std::vector<DecodedFrame> head;
  const PictureSink collect = [&](const AVFrame* frame, const PictureTiming& timing) {
    ConvertedFrame converted = decoder.convert(frame);
    if (converted.frame == nullptr) return false;
    DecodedFrame decoded{nullptr, timing.ptsSeconds, timing.durationSeconds, converted.bytes};
    if (!headHasRoom(bound, head, decoded)) return false;
    converted.frame->ptsSeconds = timing.ptsSeconds;
    converted.frame->serial = serials.fetch_add(1) + 1;
    decoded.frame = std::move(converted.frame);
    head.push_back(std::move(decoded));
    return true;
  };
  DecodeRun(source, decoder, target).run(collect, giveUp);
  return head;
}

void copyGroups(MediaSource& source, VideoDecoder& decoder, IntraEncoder& encoder, IntraCopy& copy,
                const IntraCopyLimits& limits, const std::function<bool()>& giveUp) {
  if (!source.hasVideo() || copy.final()) return;
  copy.dropOpenGroup();
  int quality = limits.bestQuality;
  bool refused = false;
  std::vector<CopiedPicture> done;
  // The quality follows the size of the pictures just made, within its range (the size goal is
  // for pictures coded at their own size).
  auto keepDone = [&] {
    const auto pictureBytes =
        static_cast<size_t>(static_cast<double>(limits.pictureBytes) * encoder.codedShare());
    for (CopiedPicture& picture : done) {
      const size_t made = picture.jpeg != nullptr ? static_cast<size_t>(picture.jpeg->size) : 0;
      const double perSecond = picture.durationSeconds > 0 ? 1 / picture.durationSeconds : 30;
      if (refused || !copy.add(std::move(picture))) {
        refused = true;
        break;
      }
      if (copy.pictures() == 1 && static_cast<double>(made) * perSecond > limits.maxBytes) {
        // Pictures this large would not fill a second within the bound: a copy that short
        // hardly ever serves a start, so none is made and its memory goes at once.
        copy.release();
        refused = true;
        break;
      }
      if (made > pictureBytes) quality = std::min(quality + 1, limits.worstQuality);
      if (made < pictureBytes / 2) quality = std::max(quality - 1, limits.bestQuality);
    }
    done.clear();
    return !refused;
  };
  const PictureSink keep = [&](const AVFrame* frame, const PictureTiming& timing) {
    encoder.encode(frame, quality, timing.ptsSeconds, timing.durationSeconds, frame->key_frame != 0,
                   done);
    return keepDone();
  };
  const bool ended = DecodeRun(source, decoder, copy.resumeAt()).run(keep, giveUp);
  // Given up half-way, the pictures made stay: the next pass starts at their group's keyframe.
  if (ended && !refused) {
    encoder.finish(done);
    if (keepDone()) copy.finishStream();
  }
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
