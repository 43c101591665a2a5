/*
 * Opens a local media file with FFmpeg and records what its streams are. open() resolves the path,
 * checks that it names a regular file, installs an interrupt callback and its own io_open on the
 * context, then probes the streams and picks a video stream. Both callbacks reach the MediaSource
 * through a raw pointer, so it is created before the context opens and must outlive it. While
 * opening, an abort, the caller's stop request or a deadline can interrupt FFmpeg; afterwards only
 * the abort flag does.
 */
#include "output/platform/ffmpeg/media_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <new>

#include "output/platform/ffmpeg/av_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

namespace kavlo::output::ffmpeg {
namespace {

constexpr std::string_view kFileScheme = "file:";

// Doubles the buffer while getcwd() reports ERANGE; the last try has 2 MiB, since the limit stops
// growth only above 1 MiB. An empty result makes resolveMediaPath() refuse relative paths, while
// absolute ones still work.
std::string workingDirectory() {
  std::string buffer(4096, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (size_t{1} << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the unused NULs off the end; left in, they would make resolveMediaPath() reject the
  // directory.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// Per-stream options for probing: every decoder it opens stops at the frame-size bound.
// avformat_find_stream_info takes an array of plain dictionaries, which this owns.
struct StreamOptions {
  std::vector<AVDictionary*> dicts;
  explicit StreamOptions(unsigned streams) : dicts(streams, nullptr) {
    // Taken by reference because av_dict_set_int() allocates the dictionary through the pointer it
    // is given.
    for (AVDictionary*& dict : dicts) av_dict_set_int(&dict, "max_pixels", kMaxFramePixels, 0);
  }
  ~StreamOptions() {
    for (AVDictionary* dict : dicts) kavlo::ffmpeg::AvDictionaryFree{}(dict);
  }
  StreamOptions(const StreamOptions&) = delete;
  StreamOptions& operator=(const StreamOptions&) = delete;
};

kavlo::Error pathError(std::string why) {
  return kavlo::makeError(std::move(why), AVERROR(ENOENT));
}

}  // namespace

// Joins without normalising: "clip.mp4" in "/media" gives "/media/clip.mp4", in "/" it gives
// "/clip.mp4", and ".." parts stay as written. An embedded NUL is refused because the system calls
// would stop at it and name a different file.
kavlo::Result<std::string> resolveMediaPath(std::string_view path,
                                            std::string_view workingDirectory) {
  if (path.empty()) return pathError("The path is empty; it names no file.");
  if (path.find('\0') != std::string_view::npos) return pathError(kNulInPathMessage);
  if (path.front() == '/') return std::string(path);
  if (workingDirectory.empty() || workingDirectory.front() != '/' ||
      workingDirectory.find('\0') != std::string_view::npos) {
    return pathError("The working directory is unknown, so the relative path names no file.");
  }
  std::string absolute(workingDirectory);
  if (absolute.back() != '/') absolute += '/';
  absolute += path;
  return absolute;
}

std::string fileUrl(const std::string& absolutePath) {
  return std::string(kFileScheme) + absolutePath;
}

// Accepts what fileUrl() makes as well as a bare absolute path, and undoes no escaping, since
// fileUrl() adds none. Relative paths and other schemes give nullopt because what is left does not
// start with a slash.
std::optional<std::string> localPathOfUrl(std::string_view url) {
  if (url.substr(0, kFileScheme.size()) == kFileScheme) url.remove_prefix(kFileScheme.size());
  if (url.empty() || url.front() != '/' || url.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(url);
}

// Compares the longer side with the width bound and the shorter with the height bound, so
// 1080x1920 is judged like 1920x1080. A size of 0 passes, which lets a stream that declares none
// go on to probing.
bool frameSizeAllowed(int width, int height) {
  if (width < 0 || height < 0) return false;
  const int longSide = std::max(width, height);
  const int shortSide = std::min(width, height);
  return longSide <= kMaxFrameWidth && shortSide <= kMaxFrameHeight;
}

std::string frameTooLargeMessage(int width, int height) {
  return "The video's pictures are " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels, larger than the " + std::to_string(kMaxFrameWidth) + "x" +
         std::to_string(kMaxFrameHeight) + " (8K UHD) the output plays.";
}

std::string fileKindText(unsigned mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "not a regular file";
}

kavlo::Result<void> checkRegularFile(const std::string& absolutePath) {
  auto notRegular = [](unsigned mode) {
    return kavlo::makeError("The path names " + fileKindText(mode) + ", not a regular media file.",
                            AVERROR(EINVAL));
  };
  auto systemError = [](int error) {
    return kavlo::makeError(errorText(AVERROR(error)), AVERROR(error));
  };
  struct stat info {};
  // Turns away what is plainly no regular file without opening it.
  if (stat(absolutePath.c_str(), &info) != 0) return systemError(errno);
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  // The name may have been swapped for something else since: look at what actually opens, with
  // an open that returns at once whatever it is.
  const int fd = ::open(absolutePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return systemError(errno);
  const int statStatus = fstat(fd, &info);
  // Saved at once, because close() may overwrite errno.
  const int statError = errno;
  ::close(fd);
  if (statStatus != 0) return systemError(statError);
  if (!S_ISREG(info.st_mode)) return notRegular(info.st_mode);
  return {};
}

// FFmpeg polls this through interruptCallback() during blocking work. The deadline comes last, so
// timedOut_ is set only when neither an abort nor a stop request explains the interruption; open()
// uses it to choose the error text.
bool MediaSource::interrupted() {
  if (abort_.load()) return true;
  if (stopRequested_ && stopRequested_()) return true;
  if (std::chrono::steady_clock::now() > openDeadline_) {
    timedOut_ = true;
    return true;
  }
  return false;
}

int MediaSource::interruptCallback(void* opaque) {
  return static_cast<MediaSource*>(opaque)->interrupted() ? 1 : 0;
}

// Replaces the context's io_open, so files that a demuxer opens through that hook pass the same
// checks as the main one. Writes and URLs without a local absolute path get EPERM.
int MediaSource::openLocalFile(AVFormatContext* format, AVIOContext** pb, const char* url,
                               int flags, AVDictionary** options) {
  auto* self = static_cast<MediaSource*>(format->opaque);
  if (self == nullptr || self->defaultIoOpen_ == nullptr || url == nullptr) return AVERROR(EPERM);
  if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EPERM);
  const std::optional<std::string> local = localPathOfUrl(url);
  if (!local) return AVERROR(EPERM);
  // Open it ourselves first without blocking, check it is a regular file, and let FFmpeg's file
  // protocol open that very file through its descriptor: nothing swapped in after the check can
  // make the protocol's blocking open hang.
  const int fd = ::open(local->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return AVERROR(errno);
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return AVERROR(EINVAL);
  }
  const std::string byDescriptor = fileUrl("/proc/self/fd/" + std::to_string(fd));
  // fd has to stay open until this returns, as its /proc name disappears with it.
  int status = self->defaultIoOpen_(format, pb, byDescriptor.c_str(), flags, options);
  ::close(fd);
  if (status == AVERROR(ENOENT)) {
    // No /proc: open the checked name itself.
    const std::string byName = fileUrl(*local);
    status = self->defaultIoOpen_(format, pb, byName.c_str(), flags, options);
  }
  return status;
}

OpenResult MediaSource::open(const std::string& path, std::function<bool()> stopRequested) {
  silenceLibraryLogging();
  auto failWith = [](int code, std::string description) -> OpenResult {
    return kavlo::makeError(std::move(description), code);
  };
  auto fail = [&failWith](int code) { return failWith(code, errorText(code)); };
  try {
    const kavlo::Result<std::string> resolved = resolveMediaPath(path, workingDirectory());
    if (!resolved) return resolved.error();
    const kavlo::Result<void> check = checkRegularFile(*resolved);
    if (!check) return check.error();

    std::unique_ptr<MediaSource> source(new MediaSource(path));
    source->stopRequested_ = std::move(stopRequested);
    source->openDeadline_ = std::chrono::steady_clock::now() + kOpenTimeout;
    auto failOpening = [&source, &fail, &failWith](int code) {
      if (source->timedOut_) {
        return failWith(code, "Opening the media took longer than " +
                                  std::to_string(kOpenTimeout.count()) + " seconds.");
      }
      return fail(code);
    };
    kavlo::ffmpeg::FormatContextHandle allocated(avformat_alloc_context());
    if (allocated == nullptr) return fail(AVERROR(ENOMEM));
    allocated->interrupt_callback = {&MediaSource::interruptCallback, source.get()};
    allocated->opaque = source.get();
    // Saved before it is replaced, since openLocalFile() does the actual opening through it.
    source->defaultIoOpen_ = allocated->io_open;
    allocated->io_open = &MediaSource::openLocalFile;
    AVDictionary* rawOptions = nullptr;
    av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
    kavlo::ffmpeg::DictionaryHandle options(rawOptions);
    const std::string url = fileUrl(*resolved);
    // avformat_open_input takes the context over: it frees it itself when it fails, and it may
    // replace the option dictionary with the options it did not use.
    AVFormatContext* format = allocated.release();
    rawOptions = options.release();
    int status = avformat_open_input(&format, url.c_str(), nullptr, &rawOptions);
    options.reset(rawOptions);
    if (status < 0) return failOpening(status);
    // Ownership passes to the source only after success; on failure avformat_open_input has
    // already freed the context.
    source->format_.reset(format);
    // Sizes the container declares are checked before probing decodes anything.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      const AVCodecParameters* parameters = format->streams[i]->codecpar;
      if (parameters->codec_type == AVMEDIA_TYPE_VIDEO &&
          !frameSizeAllowed(parameters->width, parameters->height)) {
        return failWith(AVERROR_INVALIDDATA,
                        frameTooLargeMessage(parameters->width, parameters->height));
      }
    }
    StreamOptions probeOptions(format->nb_streams);
    status = avformat_find_stream_info(format, probeOptions.dicts.data());
    if (status < 0) return failOpening(status);
    const AVCodec* codec = nullptr;
    status = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    // A file without a usable video stream still opens; the reason is kept in videoError.
    if (status >= 0) {
      source->info_.videoStream = status;
    } else {
      source->info_.videoError = status;
    }
    source->describeStreams();
    // Checked again because probing can fill in or change the size the container declared.
    if (source->hasVideo() && !frameSizeAllowed(source->info_.width, source->info_.height)) {
      return failWith(AVERROR_INVALIDDATA,
                      frameTooLargeMessage(source->info_.width, source->info_.height));
    }
    // From here on only requestAbort() interrupts reads.
    source->stopRequested_ = nullptr;
    // No time is later than this, so the deadline test in interrupted() cannot fire again.
    source->openDeadline_ = std::chrono::steady_clock::time_point::max();
    return source;
  } catch (const std::bad_alloc&) {
    return fail(AVERROR(ENOMEM));
  }
}

// Needs info_.videoStream settled first, since every stream other than that one is set to be
// discarded.
void MediaSource::describeStreams() {
  info_.tracks.clear();
  // The container's duration counts microseconds: 10500000 becomes 10.5 s. NaN stands for unknown
  // and lets the video stream's own duration fill in below.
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
  // Falls back to r_frame_rate when no average is known; 30000/1001 gives about 29.97, and 0 means
  // unknown.
  AVRational rate = video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
  info_.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  info_.width = video->codecpar->width;
  info_.height = video->codecpar->height;
  if (video->duration != AV_NOPTS_VALUE && !std::isfinite(info_.durationSeconds)) {
    info_.durationSeconds = timestampSeconds(video->duration, 0, video->time_base);
  }
}

// The first timestamp in ticks of the stream's time base, not seconds; 0 when it is unknown or
// there is no video.
long long MediaSource::videoOrigin() const {
  if (!hasVideo()) return 0;
  const AVStream* video = videoStream();
  return video->start_time == AV_NOPTS_VALUE ? 0 : video->start_time;
}

}  // namespace kavlo::output::ffmpeg
