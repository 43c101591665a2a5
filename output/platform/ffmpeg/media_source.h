// An opened and probed media file: the demuxer (AVFormatContext) and what probing found out about
// its streams (duration, tracks, the video stream to play).
//
// Opening reads the file and therefore blocks: it runs on a worker (an asset's loader or a
// player item's decode worker), never on the main thread. A source is used by one thread at a
// time and handed between threads whole (a prepared asset hands its source to the first item
// made from it). requestAbort() may be called from any thread to make a blocking read give up.
//
// Media paths are file-system paths, never addresses: a path is made absolute against the
// working directory and opened through FFmpeg's file protocol alone ("file:" + the absolute
// path, protocol whitelist "file"), so "pipe:0", "http://...", "concat:..." or "a:b.mp4" all name
// files. Every file the demuxer opens (the media itself and anything it refers to) must be a
// regular file: FIFOs, devices, sockets and directories are refused before anything could block
// on them. A path holding a NUL character names no file. Pictures larger than 8K UHD are refused.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ffmpeg/handles.h"
#include "common/result/result.h"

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

// ---- path rules (pure) ----

// Failure text for a path that holds a NUL character.
inline constexpr const char* kNulInPathMessage =
    "The path holds a NUL character; it names no file.";

// Makes path absolute: kept as it is when it starts with '/', else joined to workingDirectory
// (itself absolute) with one '/'. No other rewriting: "." and ".." parts and symbolic links are
// left to the file system. Fails for an empty path, a path holding NUL, or a relative path
// without an absolute working directory, with AVERROR(ENOENT) and why the path names no file.
kavlo::Result<std::string> resolveMediaPath(std::string_view path,
                                            std::string_view workingDirectory);

// The URL FFmpeg is given for an absolute path: the file protocol, named explicitly.
std::string fileUrl(const std::string& absolutePath);

// The absolute path a URL met by the demuxer names when it is a local file: "file:" followed by
// an absolute path, or an absolute path. None for anything else (another protocol, a relative
// name).
std::optional<std::string> localPathOfUrl(std::string_view url);

// Whether a picture of width x height is within the bound the backend decodes: at most
// kMaxFrameWidth x kMaxFrameHeight in either orientation. Unknown sizes (0) pass.
bool frameSizeAllowed(int width, int height);
// Failure text for a video stream whose pictures are too large.
std::string frameTooLargeMessage(int width, int height);

// ---- file checks (touch the file system, never block) ----

// Describes what a stat mode is when it is not a regular file ("a FIFO", "a directory", ...).
std::string fileKindText(unsigned mode);

// Checks that absolutePath names a regular file that can be read: stat, then an open that cannot
// block (O_NONBLOCK) and fstat of what was opened. The file is closed again. On failure the error
// holds an FFmpeg error code and why the file is refused.
kavlo::Result<void> checkRegularFile(const std::string& absolutePath);

class MediaSource;

// An opened source (never null), or an FFmpeg error code with a description of the failure.
using OpenResult = kavlo::Result<std::unique_ptr<MediaSource>>;

class MediaSource {
 public:
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  // Gives up opening and probing after this long (a file that takes this long is not one the
  // output can play).
  static constexpr std::chrono::seconds kOpenTimeout{10};

  // Opens path (a file-system path, see above), probes its streams and picks the best video
  // stream. Blocks (file I/O), at most about kOpenTimeout, less when stopRequested (may be empty;
  // called from this thread while opening) turns true. Fails with a description when the path
  // names no regular file, the file cannot be opened or probed, or its video is larger than
  // 8K UHD. A file without a video stream that can be decoded opens, with videoStream -1 and the
  // reason in videoError.
  static OpenResult open(const std::string& path, std::function<bool()> stopRequested = {});

  const std::string& path() const { return path_; }
  const SourceInfo& info() const { return info_; }
  AVFormatContext* format() const { return format_.get(); }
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
  // The demuxer's io_open: only local regular files, each checked without blocking.
  static int openLocalFile(AVFormatContext* format, AVIOContext** pb, const char* url, int flags,
                           AVDictionary** options);
  bool interrupted();
  void describeStreams();

  std::string path_;
  kavlo::ffmpeg::FormatContextHandle format_;
  SourceInfo info_;
  std::atomic<bool> abort_{false};
  // While opening only (the opening thread):
  std::function<bool()> stopRequested_;
  std::chrono::steady_clock::time_point openDeadline_ =
      std::chrono::steady_clock::time_point::max();
  bool timedOut_ = false;
  int (*defaultIoOpen_)(AVFormatContext*, AVIOContext**, const char*, int,
                        AVDictionary**) = nullptr;
};

}  // namespace kavlo::output::ffmpeg
