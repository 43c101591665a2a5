// What the sound server allows the recognition helper: the microphone authorisation code on
// Linux, found by trying what capture needs.
//
//   authorized      the server accepted us and a record stream on the default source opened
//                   (paused: no audio is captured by the check)
//   denied          the server refused access (connection or stream refused with "access
//                   denied" or a rejected cookie, as a sandboxing or access-control policy does)
//   not_determined  anything else: no server answers (none running, a refused connection), it
//                   did not answer in time, it has no capture source, or the check itself could
//                   not be made (out of memory). A connection the server turned away at the door
//                   (a burst of clients) is tried again first and, if it stays refused, is one
//                   of these too: never a denied permission. None of these says anything about
//                   permission, so a run goes on to start capture and reports that failure as a
//                   start failure with its own description.
// No answer maps to restricted: Linux has no policy that forbids asking.
#pragma once

#include <chrono>

#include "common/pulse/pulse_timeouts.h"

namespace kavlo::recognition::pulse {

// The authorisation code for a failed connection or record stream (PA_ERR_*); 0 is no failure.
int AuthorizationCodeForError(int paError);

// A request is granted unless the server refused access: other failures are left to the start.
bool RequestGranted(int authorizationCode);

// Connects (no autospawn), finds the default source and opens a record stream on it for a
// moment. Any thread but a libpulse loop thread; blocks up to about 4 x stepTimeout.
int probeMicrophone(std::chrono::milliseconds stepTimeout = kavlo::pulse::kStepTimeout);

}  // namespace kavlo::recognition::pulse
