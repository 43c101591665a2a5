/*
 * Silences FFmpeg's logging, turns its error codes into text and picks decoder thread counts; the
 * functions are independent, and silencing changes settings for the whole process.
 */
#include "common/ffmpeg/library_setup.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace kavlo::ffmpeg {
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

int decoderThreadCount(int requested) {
  if (requested > 0) return requested;
  // hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1; 16
  // cores give 4.
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxDecoderThreads);
}

}  // namespace kavlo::ffmpeg
