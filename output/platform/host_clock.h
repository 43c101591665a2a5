// The host clock: one monotonic clock for the whole output helper.
//
// Seconds (a double) are the timebase of display-link target timestamps, of layer animations, of
// the decks' statistics windows and of the players' host-to-item time mapping. Uptime nanoseconds
// are the same clock as an integer, used for deadlines that must not lose precision. On Linux both
// read CLOCK_MONOTONIC; fakes advance a virtual time by hand.
#pragma once

#include <cstdint>

namespace kavlo::output {

class HostClock {
 public:
  virtual ~HostClock() = default;
  // Seconds since an arbitrary fixed origin. Any thread; never blocks; never fails; never
  // decreases.
  virtual double nowSeconds() const = 0;
  // The same instant as nowSeconds() in whole nanoseconds (nowSeconds() * 1e9, up to rounding).
  // Any thread; never blocks; never fails; never decreases.
  virtual int64_t uptimeNanoseconds() const = 0;
};

}  // namespace kavlo::output
