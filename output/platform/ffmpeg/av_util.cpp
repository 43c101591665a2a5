#include "output/platform/ffmpeg/av_util.h"

#include <cmath>
#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace kavlo::output::ffmpeg {
namespace {

void dropLogMessage(void*, int, const char*, va_list) {}

}  // namespace

void silenceLibraryLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(dropLogMessage);
  });
}

std::string errorText(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(averror, text, sizeof text) < 0 || text[0] == '\0') {
    return "Media error " + std::to_string(averror);
  }
  return text;
}

double timestampSeconds(long long timestamp, long long origin, AVRational tb) {
  return static_cast<double>(timestamp - origin) * av_q2d(tb);
}

long long secondsToTimestamp(double seconds, long long origin, AVRational tb) {
  const double ticks = seconds / av_q2d(tb);
  return origin + static_cast<long long>(std::llround(ticks));
}

}  // namespace kavlo::output::ffmpeg
