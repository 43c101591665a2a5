// What the sound server allows the recognition helper: the microphone authorisation code on
// Linux, found by trying what capture needs.
//
//   authorized      the server accepted us and a record stream on the default source opened
//                   (paused: no audio is captured by the check)
//   denied          the server refused access (connection or stream refused with "access
//                   denied", as a sandboxing or access-control policy does)
//   restricted      no sound server answers, or it has no capture source to open
//   not_determined  the server is there but did not answer within the time limit
#pragma once

#include <chrono>

namespace kavlo::recognition::pulse {

// Connects (no autospawn), finds the default source and opens a record stream on it for a
// moment. Any thread but a libpulse loop thread; blocks up to about 4 x stepTimeout.
int probeMicrophone(std::chrono::milliseconds stepTimeout);

}  // namespace kavlo::recognition::pulse
