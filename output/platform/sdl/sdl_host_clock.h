// The host clock on CLOCK_MONOTONIC: seconds as a double and uptime in whole nanoseconds.
#pragma once

#include "output/platform/host_clock.h"

namespace kavlo::output::sdl {

class MonotonicHostClock final : public HostClock {
 public:
  double nowSeconds() const override;
  int64_t uptimeNanoseconds() const override;
};

}  // namespace kavlo::output::sdl
