/*
 * Reads the monotonic clock as whole nanoseconds and derives the seconds from that count, so both
 * share one time base.
 */
#include "output/platform/sdl/sdl_host_clock.h"

#include <time.h>

namespace kavlo::output::sdl {

int64_t MonotonicHostClock::uptimeNanoseconds() const {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double MonotonicHostClock::nowSeconds() const {
  return static_cast<double>(uptimeNanoseconds()) * 1e-9;
}

}  // namespace kavlo::output::sdl
