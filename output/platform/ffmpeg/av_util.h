// Small FFmpeg helpers shared by the playback backend: silencing the libraries' own log output,
// turning FFmpeg error codes into text, and converting stream timestamps to item seconds.
//
// Everything here is stateless apart from silenceLibraryLogging(), which sets the libraries'
// process-wide log level once (the helper never writes to standard error).
#pragma once

#include <string>

extern "C" {
#include <libavutil/rational.h>
}

namespace kavlo::output::ffmpeg {

// The largest picture the backend opens and decodes: 8K UHD (7680 x 4320 pixels). A stream that
// declares more is refused when its file is opened, and decoders are opened with this bound as
// their max_pixels, so a picture that claims more is never allocated for.
inline constexpr int kMaxFrameWidth = 7680;
inline constexpr int kMaxFrameHeight = 4320;
inline constexpr long long kMaxFramePixels = 1LL * kMaxFrameWidth * kMaxFrameHeight;

// Sets FFmpeg's log level to quiet and installs a callback that drops every message. Any thread;
// idempotent; safe to call from several threads at once.
void silenceLibraryLogging();

// FFmpeg's human-readable text for an error code (av_strerror), e.g. "No such file or directory".
// Never empty: unknown codes get a generic text with the number.
std::string errorText(int averror);

// Seconds of a timestamp in time base tb, measured from origin (in the same time base; 0 when the
// stream has no start time).
double timestampSeconds(long long timestamp, long long origin, AVRational tb);

// The timestamp in time base tb for seconds measured from origin, rounded to the nearest tick.
long long secondsToTimestamp(double seconds, long long origin, AVRational tb);

}  // namespace kavlo::output::ffmpeg
