/*
 * Converts between stream ticks and item seconds, and works out when and how long a decoded
 * picture is shown, with fallbacks for missing values.
 */
#include "output/platform/ffmpeg/av_util.h"

#include <cmath>

namespace kavlo::output::ffmpeg {

// With a time base of 1/90000 and origin 3600, timestamp 183600 gives 180000 / 90000 = 2 seconds.
double timestampSeconds(long long timestamp, long long origin, AVRational tb) {
  return static_cast<double>(timestamp - origin) * av_q2d(tb);
}

long long secondsToTimestamp(double seconds, long long origin, AVRational tb) {
  const double ticks = seconds / av_q2d(tb);
  return origin + static_cast<long long>(std::llround(ticks));
}

PictureTiming pictureTiming(const AVFrame* frame, long long origin, AVRational tb,
                            double fallbackPts, double nominalDuration) {
  const long long timestamp =
      frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  PictureTiming timing;
  timing.ptsSeconds =
      timestamp != AV_NOPTS_VALUE ? timestampSeconds(timestamp, origin, tb) : fallbackPts;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  const long long ticks = frame->duration;
#else
  const long long ticks = frame->pkt_duration;
#endif
  // A duration is a length, not a position, so the origin is 0 here; zero or negative ticks lead
  // to nominalDuration.
  timing.durationSeconds = ticks > 0 ? timestampSeconds(ticks, 0, tb) : 0;
  if (!(timing.durationSeconds > 0)) timing.durationSeconds = nominalDuration;
  return timing;
}

}  // namespace kavlo::output::ffmpeg
