// The recognition helper's waits on the main thread: the permission answer (a semaphore with a
// time limit) and the run until the deadline. Behind an interface so that tests drive them with
// a virtual clock.
//
// Times are seconds on a monotonic clock, as 64-bit floats: a deadline of now + 1e300 or + inf
// is representable and simply never comes, without any integer overflow.
#pragma once

#include <semaphore>

namespace kavlo::recognition {

class HelperClock {
 public:
  virtual ~HelperClock() = default;
  // Monotonic seconds. Any thread.
  virtual double nowSeconds() = 0;
  // Blocks the calling thread for about that long (never less than 0). Main thread.
  virtual void sleepFor(double seconds) = 0;
  // Blocks until the semaphore is signalled (and takes the signal) or the time limit passes.
  // Main thread.
  virtual void waitForSignal(std::binary_semaphore& semaphore, double timeoutSeconds) = 0;
};

// The real clock: CLOCK_MONOTONIC through std::chrono::steady_clock.
class SteadyHelperClock final : public HelperClock {
 public:
  double nowSeconds() override;
  void sleepFor(double seconds) override;
  void waitForSignal(std::binary_semaphore& semaphore, double timeoutSeconds) override;
};

// Longest single sleep while waiting for a deadline: far ahead (or infinite) deadlines are
// waited for in slices of this size, so no sleep length ever overflows a clock's integer type.
inline constexpr double kMaxSleepSliceSeconds = 3600;

// How long to sleep next on the way to the deadline: 0 or less once it has passed, else the time
// left, at most kMaxSleepSliceSeconds.
double nextSleepSeconds(double deadlineSeconds, double nowSeconds);

// Blocks until the deadline has passed on the clock (forever for an infinite one).
void waitUntil(HelperClock& clock, double deadlineSeconds);

}  // namespace kavlo::recognition
