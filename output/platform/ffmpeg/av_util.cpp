#include "output/platform/ffmpeg/av_util.h"

#include <cmath>

namespace kavlo::output::ffmpeg {

double timestampSeconds(long long timestamp, long long origin, AVRational tb) {
  return static_cast<double>(timestamp - origin) * av_q2d(tb);
}

long long secondsToTimestamp(double seconds, long long origin, AVRational tb) {
  const double ticks = seconds / av_q2d(tb);
  return origin + static_cast<long long>(std::llround(ticks));
}

}  // namespace kavlo::output::ffmpeg
