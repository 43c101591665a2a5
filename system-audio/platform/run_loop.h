// The main thread's clock and run-loop slice, as the publish loop uses them: seconds on a
// monotonic clock, and a wait that returns at a given time (or earlier, when a signal arrives).
// The real one is MonotonicRunLoop; the logic tests use a virtual clock.
#pragma once

namespace kavlo::sysaudio {

class RunLoop {
 public:
  virtual ~RunLoop() = default;
  // Seconds on a monotonic clock. Main thread; does not block.
  virtual double now() = 0;
  // Waits until the clock reads at least `until` or a signal interrupts the wait. Main thread.
  virtual void runUntil(double until) = 0;
};

// CLOCK_MONOTONIC and clock_nanosleep; a signal cuts the wait short.
class MonotonicRunLoop final : public RunLoop {
 public:
  double now() override;
  void runUntil(double until) override;
};

}  // namespace kavlo::sysaudio
