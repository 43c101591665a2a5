// The main thread's run loop on SDL's event queue.
//
// One pass of the loop runs, in order of due time (posting order among equals), everything that
// is due: main-queue work (posted now or after a delay), repeating timers and the loop's sources
// (the windows' display ticks); then it dispatches the SDL events that arrived; then it sleeps
// until the next due time or until an event or a post wakes it. There is no busy wait: while a
// shown window exists the loop sleeps in SDL_WaitEventTimeout, which a post from another thread
// ends by pushing one wake-up event; before that, it sleeps on a condition variable.
//
// Threads: post() and postAfter() from any thread; everything else on the main thread.
#pragma once

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "output/platform/host_clock.h"
#include "output/platform/run_loop.h"

namespace kavlo::output::sdl {

// Something the loop fires when it is due (a window's display ticks). Main thread.
class LoopSource {
 public:
  virtual ~LoopSource() = default;
  // Host time of the next firing; none while the source has nothing to do.
  virtual std::optional<double> nextDueTime() = 0;
  // Fires the source; now is the host clock at the start of the pass.
  virtual void fire(double now) = 0;
};

class SdlRunLoop final : public RunLoop {
 public:
  explicit SdlRunLoop(const HostClock& clock);
  ~SdlRunLoop() override;

  void post(std::function<void()> work) override;
  void postAfter(double delaySeconds, std::function<void()> work) override;
  std::unique_ptr<Timer> scheduleRepeatingTimer(double intervalSeconds,
                                                std::function<void()> tick) override;

  // Main thread. Sources are not owned and must be removed before they are destroyed.
  void addSource(LoopSource* source);
  void removeSource(LoopSource* source);
  // Receives every SDL event but the loop's own wake-ups. Main thread.
  void setEventHandler(std::function<void(const SDL_Event&)> handler);
  // Whether SDL's event queue can be slept on (SDL video is up and a shown window exists); the
  // loop asks before every sleep. Main thread.
  void setSdlWaitable(std::function<bool()> waitable);
  // Called once SDL's event subsystem is up: from then on posts also push a wake-up event.
  void enableSdlWakeups();

  // Runs passes until stop() is called. Main thread.
  void run();
  // Ends run() after the current pass. Main thread.
  void stop() { stopRequested_ = true; }
  // One pass: runs what is due, dispatches events, then sleeps at most maxSleepSeconds (or until
  // woken). For tests and for run().
  void runOnePass(double maxSleepSeconds);

 private:
  struct Item {
    double due;
    uint64_t sequence;
    std::function<void()> work;
  };
  struct TimerState;
  class RepeatingTimer;

  void enqueue(double due, std::function<void()> work);
  void wake();
  // The earliest due time of everything but SDL events; none when nothing is scheduled.
  std::optional<double> nextDueTime();
  void runDue(double now);
  void dispatchEvents();
  void sleepUntil(double due, double maxSleepSeconds);

  const HostClock& clock_;
  uint32_t wakeEventType_ = 0;
  std::atomic<bool> sdlWakeups_{false};
  std::atomic<bool> wakePending_{false};

  std::mutex mutex_;  // guards queue_, sequence_, woken_
  std::condition_variable wakeCondition_;
  std::multimap<std::pair<double, uint64_t>, std::function<void()>> queue_;
  uint64_t sequence_ = 0;
  bool woken_ = false;

  std::vector<std::shared_ptr<TimerState>> timers_;
  std::vector<LoopSource*> sources_;
  std::vector<LoopSource*> firedThisPass_;  // reused: a pass allocates nothing of its own
  std::function<void(const SDL_Event&)> eventHandler_;
  std::function<bool()> sdlWaitable_;
  bool stopRequested_ = false;
};

}  // namespace kavlo::output::sdl
