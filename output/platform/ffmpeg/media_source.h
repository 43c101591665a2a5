// An opened and probed media file: the demuxer (AVFormatContext) and what probing found out about
// its streams (duration, tracks, the video stream to play).
//
// Opening reads the file and therefore blocks: it runs on a worker (an asset's loader or a
// player item's decode worker), never on the main thread. A source is used by one thread at a
// time and handed between threads whole (a prepared asset hands its source to the first item
// made from it). requestAbort() may be called from any thread to make a blocking read give up.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace kavlo::output::ffmpeg {

struct TrackInfo {
  int index = -1;
  AVMediaType kind = AVMEDIA_TYPE_UNKNOWN;
  std::string codecName;
};

struct SourceInfo {
  double durationSeconds = 0;  // NaN when the container does not tell
  std::vector<TrackInfo> tracks;
  int videoStream = -1;  // index of the stream to play, -1 when the file has none
  int videoError = 0;    // why there is none: AVERROR_STREAM_NOT_FOUND / _DECODER_NOT_FOUND
  double frameRate = 0;  // frames per second of that stream, 0 when unknown
  int width = 0;
  int height = 0;
};

class MediaSource;

struct OpenResult {
  std::unique_ptr<MediaSource> source;  // null on failure
  int errorCode = 0;                    // FFmpeg error code on failure
  std::string errorDescription;         // FFmpeg's text for it on failure
};

class MediaSource {
 public:
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  // Opens path, probes its streams and picks the best video stream. Blocks (file I/O). Fails with
  // FFmpeg's error when the file cannot be opened or probed. A file without a video stream that
  // can be decoded opens, with videoStream -1 and the reason in videoError.
  static OpenResult open(const std::string& path);

  const std::string& path() const { return path_; }
  const SourceInfo& info() const { return info_; }
  AVFormatContext* format() const { return format_; }
  bool hasVideo() const { return info_.videoStream >= 0; }
  // The stream to play; only when hasVideo().
  AVStream* videoStream() const { return format_->streams[info_.videoStream]; }
  // The video stream's first timestamp (its time base), the origin of item time; 0 when unknown.
  long long videoOrigin() const;

  // Makes blocking reads return AVERROR_EXIT soon. Any thread.
  void requestAbort() { abort_.store(true); }

 private:
  explicit MediaSource(std::string path) : path_(std::move(path)) {}
  static int interruptCallback(void* opaque);
  void describeStreams();

  std::string path_;
  AVFormatContext* format_ = nullptr;
  SourceInfo info_;
  std::atomic<bool> abort_{false};
};

}  // namespace kavlo::output::ffmpeg
