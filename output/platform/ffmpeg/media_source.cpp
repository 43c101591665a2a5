#include "output/platform/ffmpeg/media_source.h"

#include <cmath>
#include <limits>

#include "output/platform/ffmpeg/av_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kavlo::output::ffmpeg {

MediaSource::~MediaSource() {
  if (format_ != nullptr) avformat_close_input(&format_);
}

int MediaSource::interruptCallback(void* opaque) {
  return static_cast<MediaSource*>(opaque)->abort_.load() ? 1 : 0;
}

OpenResult MediaSource::open(const std::string& path) {
  silenceLibraryLogging();
  OpenResult result;
  std::unique_ptr<MediaSource> source(new MediaSource(path));
  auto fail = [&result](int code) {
    result.errorCode = code;
    result.errorDescription = errorText(code);
    return std::move(result);
  };
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) return fail(AVERROR(ENOMEM));
  format->interrupt_callback = {&MediaSource::interruptCallback, source.get()};
  // avformat_open_input frees the context itself when it fails.
  int status = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
  if (status < 0) return fail(status);
  source->format_ = format;
  status = avformat_find_stream_info(format, nullptr);
  if (status < 0) return fail(status);
  const AVCodec* codec = nullptr;
  status = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (status >= 0) {
    source->info_.videoStream = status;
  } else {
    source->info_.videoError = status;
  }
  source->describeStreams();
  result.source = std::move(source);
  return result;
}

void MediaSource::describeStreams() {
  info_.durationSeconds = format_->duration == AV_NOPTS_VALUE
                              ? std::numeric_limits<double>::quiet_NaN()
                              : static_cast<double>(format_->duration) / AV_TIME_BASE;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVCodecParameters* parameters = format_->streams[i]->codecpar;
    info_.tracks.push_back(
        {static_cast<int>(i), parameters->codec_type, avcodec_get_name(parameters->codec_id)});
    // Only the video stream is demuxed into packets; everything else is skipped by the demuxer.
    if (static_cast<int>(i) != info_.videoStream) format_->streams[i]->discard = AVDISCARD_ALL;
  }
  if (!hasVideo()) return;
  AVStream* video = videoStream();
  AVRational rate = video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
  info_.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  info_.width = video->codecpar->width;
  info_.height = video->codecpar->height;
  if (video->duration != AV_NOPTS_VALUE && !std::isfinite(info_.durationSeconds)) {
    info_.durationSeconds = timestampSeconds(video->duration, 0, video->time_base);
  }
}

long long MediaSource::videoOrigin() const {
  if (!hasVideo()) return 0;
  const AVStream* video = videoStream();
  return video->start_time == AV_NOPTS_VALUE ? 0 : video->start_time;
}

}  // namespace kavlo::output::ffmpeg
