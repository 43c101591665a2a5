// The time limits of every sound-server step in every helper, in one place.
//
// A step is one thing the helpers wait for: the connection handshake (all its attempts
// together), one query (server info, a sink, a source), a record stream becoming ready, the
// answer to a cork. Each is given kStepTimeout. The value is what a busy desktop server needs
// with room to spare (a server that takes 4.5 s to accept a connection still gets through), and
// it keeps the microphone request's four steps (4 x 6 s = 24 s) inside the recognition helper's
// 30 s permission wait.
//
// A connection the server refuses at the door (its accept queue full during a burst of starts,
// or it dropped the new client at once) is tried again with back-off (ConnectRetry), for at most
// kRefusalRetryWindow counted from the first attempt, so that a missing server is still reported
// within about 2 s.
//
// Include as "common/pulse/pulse_timeouts.h" (target kavlo_common_pulse); no libpulse.
#pragma once

#include <chrono>

namespace kavlo::pulse {

inline constexpr std::chrono::milliseconds kStepTimeout{6000};
inline constexpr std::chrono::milliseconds kRefusalRetryWindow{2000};

}  // namespace kavlo::pulse
