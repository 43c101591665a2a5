// The FFmpeg settings every program of the project shares: the libraries never write their own
// log to standard error (the helpers' standard error belongs to the host, and the tools report
// failures in their own words), error codes become text in one way, and video decoders get one
// thread limit.
#pragma once

#include <string>

namespace kavlo::ffmpeg {

// Sets FFmpeg's log level to quiet and installs a log callback that drops every message, so
// nothing FFmpeg logs reaches standard error. Any thread; idempotent (the first call does the
// work, later calls return at once); safe to call from several threads at once. Call it before
// the first FFmpeg call that may log (opening a file, opening a codec).
void silenceLibraryLogging();

// FFmpeg's text for an error code (av_strerror), e.g. "No such file or directory". Never empty:
// a code FFmpeg has no text for gives "Media error <code>". Any thread.
std::string errorText(int averror);

// The most frame and slice threads one video decoder is given when the caller does not ask for
// a number: each playing deck has a decoder of its own, so two decks use at most twice this.
inline constexpr int kMaxDecoderThreads = 4;

// The thread count for a video decoder: requested when it is positive, else as many as the
// machine has cores, at least 1 and at most kMaxDecoderThreads.
int decoderThreadCount(int requested);

}  // namespace kavlo::ffmpeg
