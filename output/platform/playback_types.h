// Small value types shared by the playback interfaces (player, player item, video output, asset).
//
// Times: every time is a double in seconds. Media times are seconds of an item's own timeline;
// host times are seconds on the host clock (CLOCK_MONOTONIC), the timebase of the display link's
// target timestamps. NaN (kInvalidTime) marks a time that has no value; callers test with
// std::isfinite.
#pragma once

#include <cstdint>
#include <limits>

namespace kavlo::output {

inline constexpr double kInvalidTime = std::numeric_limits<double>::quiet_NaN();

// Registration handle returned by an observer registration (periodic time observer, playback
// stalled notification). Tokens are unique per issuer for the life of the process; 0 is never
// issued and means "no registration".
using ObserverToken = uint64_t;
inline constexpr ObserverToken kNoObserver = 0;

// What the player does when its current item reaches its end.
enum class ActionAtItemEnd {
  kAdvance,  // move on to a following item (unused: players hold one item)
  kPause,    // pause at the end
  kNone,     // nothing: the rate stays, the time stays at the end, the last frame stays shown
};

// One event of a player item's access log. A new event starts with each new item (and may start
// again, e.g. after a backend restarts its decoder); the newest event is last.
struct AccessLogEvent {
  // Decoded video frames that reached their display time and were never shown, counted over this
  // event. Negative when the backend cannot tell.
  int64_t numberOfDroppedVideoFrames = -1;
};

}  // namespace kavlo::output
