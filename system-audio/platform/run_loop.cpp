// The main thread's real clock and run-loop slice (run_loop.h).
#include <time.h>

#include <cmath>

#include "system-audio/platform/run_loop.h"

namespace kavlo::sysaudio {

double MonotonicRunLoop::now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void MonotonicRunLoop::runUntil(double until) {
  if (!(until > 0)) return;
  timespec deadline{};
  const double whole = std::floor(until);
  deadline.tv_sec = static_cast<time_t>(whole);
  deadline.tv_nsec = static_cast<long>((until - whole) * 1e9);
  if (deadline.tv_nsec >= 1000000000L) deadline.tv_nsec = 999999999L;
  // An interrupting signal ends the slice early; the caller looks at its flag next.
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

}  // namespace kavlo::sysaudio
