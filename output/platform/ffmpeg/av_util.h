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
