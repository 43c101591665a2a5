/*
 * Turns waits given in floating-point seconds into bounded steady-clock sleeps. waitUntil asks
 * nextSleepSeconds for one slice at a time and rereads the clock after each, so a sleep that ends
 * early or late does not shift the deadline.
 */
#include "recognition/helper_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kavlo::recognition {
namespace {

std::chrono::nanoseconds boundedNanoseconds(double seconds) {
  // Clamping comes before the integer conversion, since casting an infinite or huge double to
  // int64_t is undefined.
  const double clamped = std::clamp(seconds, 0.0, kMaxSleepSliceSeconds);
  return std::chrono::nanoseconds(static_cast<int64_t>(clamped * 1e9));
}

}  // namespace

double SteadyHelperClock::nowSeconds() {
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SteadyHelperClock::sleepFor(double seconds) {
  std::this_thread::sleep_for(boundedNanoseconds(seconds));
}

void SteadyHelperClock::waitForSignal(std::binary_semaphore& semaphore, double timeoutSeconds) {
  // try_acquire_until may give up early without a signal; keep waiting until the limit.
  const auto limit = std::chrono::steady_clock::now() + boundedNanoseconds(timeoutSeconds);
  while (!semaphore.try_acquire_until(limit)) {
    if (std::chrono::steady_clock::now() >= limit) return;
  }
}

double nextSleepSeconds(double deadlineSeconds, double nowSeconds) {
  const double left = deadlineSeconds - nowSeconds;
  // Written as a negation so that a NaN difference, such as infinity minus infinity, also ends the
  // wait.
  if (!(left > 0)) return 0;
  return std::min(left, kMaxSleepSliceSeconds);
}

void waitUntil(HelperClock& clock, double deadlineSeconds) {
  for (;;) {
    // A deadline 9000 seconds ahead takes slices of about 3600, 3600 and 1800.
    const double slice = nextSleepSeconds(deadlineSeconds, clock.nowSeconds());
    if (!(slice > 0)) return;
    clock.sleepFor(slice);
  }
}

}  // namespace kavlo::recognition
