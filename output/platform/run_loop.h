// The main thread's run loop: the main queue and repeating timers.
//
// One loop on the main thread runs, one at a time and never concurrently: work items posted now,
// work items whose delay has passed, timer ticks, display-link ticks, window events and the
// completions of players and assets. Items due at the same moment run in the order they were
// posted (FIFO). Nothing posted ever runs inside the call that posts it.
#pragma once

#include <functional>
#include <memory>

namespace kavlo::output {

// A repeating timer registered on the run loop. Owned by whoever scheduled it.
class Timer {
 public:
  // Destroying a timer invalidates it.
  virtual ~Timer() = default;
  // Stops the timer: its callback is never called again, also not for a tick already due. Main
  // thread; never blocks; calling it again does nothing.
  virtual void invalidate() = 0;
  // False once invalidated. Main thread.
  virtual bool isValid() const = 0;
};

class RunLoop {
 public:
  virtual ~RunLoop() = default;
  // Runs work on the main thread as soon as the loop gets to it, after everything posted before.
  // Any thread (the command reader posts from its own); never blocks beyond a short internal lock;
  // wakes the loop if it sleeps. Never fails. Work posted after the process has begun to end may
  // never run.
  virtual void post(std::function<void()> work) = 0;
  // Runs work on the main thread once delaySeconds (host clock) have passed from this call; a delay
  // of 0 or less behaves like post(). Work items with the same due time run in posting order.
  // Any thread; never blocks; never fails.
  virtual void postAfter(double delaySeconds, std::function<void()> work) = 0;
  // Calls tick on the main thread every intervalSeconds (host clock), the first time one interval
  // after this call, until the returned timer is invalidated or destroyed. A tick that falls behind
  // (the loop was busy) runs once, late, and the next tick keeps the original cadence (no burst of
  // missed ticks). Main thread; never blocks; never fails; intervalSeconds must be above 0.
  virtual std::unique_ptr<Timer> scheduleRepeatingTimer(double intervalSeconds,
                                                        std::function<void()> tick) = 0;
};

}  // namespace kavlo::output
