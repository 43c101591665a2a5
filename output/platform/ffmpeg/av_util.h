// Small FFmpeg helpers of the playback backend: the picture-size bound and converting stream
// timestamps to item seconds, all stateless. Log silencing and error text are the project's
// shared ones (common/ffmpeg), brought into this namespace for the backend's files.
#pragma once

#include "common/ffmpeg/library_setup.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

namespace kavlo::output::ffmpeg {

// The largest picture the backend opens and decodes: 8K UHD (7680 x 4320 pixels). A stream that
// declares more is refused when its file is opened, and decoders are opened with this bound as
// their max_pixels, so a picture that claims more is never allocated for.
inline constexpr int kMaxFrameWidth = 7680;
inline constexpr int kMaxFrameHeight = 4320;
inline constexpr long long kMaxFramePixels = 1LL * kMaxFrameWidth * kMaxFrameHeight;

using kavlo::ffmpeg::errorText;
using kavlo::ffmpeg::silenceLibraryLogging;

// Seconds of a timestamp in time base tb, measured from origin (in the same time base; 0 when the
// stream has no start time).
double timestampSeconds(long long timestamp, long long origin, AVRational tb);

// The timestamp in time base tb for seconds measured from origin, rounded to the nearest tick.
long long secondsToTimestamp(double seconds, long long origin, AVRational tb);

// When a decoded picture is shown and for how long, in item seconds: its best-effort timestamp
// (else its pts; else fallbackPts), and its duration (else nominalDuration).
struct PictureTiming {
  double ptsSeconds = 0;
  double durationSeconds = 0;
};
PictureTiming pictureTiming(const AVFrame* frame, long long origin, AVRational tb,
                            double fallbackPts, double nominalDuration);

}  // namespace kavlo::output::ffmpeg
