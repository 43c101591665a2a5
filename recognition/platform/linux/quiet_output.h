// Keeps the recognition helper's standard error silent: the helper writes nothing there, and
// the libraries it uses (the sound server's client library, FFmpeg inside the recogniser) would
// otherwise print their own warnings.
#pragma once

namespace kavlo::recognition {

// Turns the libraries' logs off and points standard error at /dev/null. Call first in main,
// before any thread starts.
void silenceStandardError();

}  // namespace kavlo::recognition
