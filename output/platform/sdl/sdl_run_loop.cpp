/*
 * Merges three kinds of work by due time: a queue ordered by due time and sequence number,
 * repeating timers, and sources asked for their next time. Each pass runs what is due, dispatches
 * SDL events, then sleeps until the next due time. Other threads reach the loop through enqueue(),
 * which stores work under the mutex and then wakes the loop by both the condition variable and an
 * SDL event, as either may be what it sleeps on. Callbacks run without the mutex, so they may post
 * more work.
 */
#include "output/platform/sdl/sdl_run_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavlo::output::sdl {
namespace {

// A lost wake-up can cost at most this much; nothing relies on it.
constexpr double kLongestSleepSeconds = 10;

}  // namespace

// Shared by the loop's list and the caller's handle, so either may let go first. The handle clears
// valid; the loop then skips the timer and later drops it.
struct SdlRunLoop::TimerState {
  double interval = 0;
  double start = 0;
  double due = 0;
  uint64_t sequence = 0;
  bool valid = true;
  std::function<void()> tick;
};

class SdlRunLoop::RepeatingTimer final : public Timer {
 public:
  explicit RepeatingTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  ~RepeatingTimer() override { invalidate(); }
  // The tick itself goes when the loop drops the timer, never while it may be running.
  void invalidate() override { state_->valid = false; }
  bool isValid() const override { return state_->valid; }

 private:
  std::shared_ptr<TimerState> state_;
};

SdlRunLoop::SdlRunLoop(const HostClock& clock) : clock_(clock) {
  // SDL returns the largest 32-bit value when no event type is left; wake() checks for it and then
  // relies on the condition variable alone.
  wakeEventType_ = SDL_RegisterEvents(1);
}

SdlRunLoop::~SdlRunLoop() = default;

void SdlRunLoop::enqueue(double due, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // The sequence number breaks ties, so work with equal due times runs in posting order.
    queue_.emplace(std::make_pair(due, sequence_++), std::move(work));
    woken_ = true;
  }
  wake();
}

void SdlRunLoop::wake() {
  wakeCondition_.notify_one();
  if (!sdlWakeups_.load() || wakeEventType_ == static_cast<uint32_t>(-1)) return;
  if (wakePending_.exchange(true)) return;  // one wake-up event in flight is enough
  SDL_Event event{};
  event.type = wakeEventType_;
  // If the push fails, the flag is cleared so that the next post tries again; otherwise no later
  // post would push an event.
  if (SDL_PushEvent(&event) != 1) wakePending_ = false;
}

void SdlRunLoop::post(std::function<void()> work) {
  enqueue(clock_.nowSeconds(), std::move(work));
}

void SdlRunLoop::postAfter(double delaySeconds, std::function<void()> work) {
  const double delay = delaySeconds > 0 ? delaySeconds : 0;  // also NaN
  enqueue(clock_.nowSeconds() + delay, std::move(work));
}

// The first tick comes one interval from now, and destroying the returned handle ends the ticks.
// An interval that is zero, negative or NaN becomes one millisecond, which keeps the division in
// runDue() valid.
std::unique_ptr<Timer> SdlRunLoop::scheduleRepeatingTimer(double intervalSeconds,
                                                          std::function<void()> tick) {
  auto state = std::make_shared<TimerState>();
  state->interval = intervalSeconds > 0 ? intervalSeconds : 1e-3;
  state->start = clock_.nowSeconds();
  state->due = state->start + state->interval;
  state->tick = std::move(tick);
  {
    std::lock_guard lock(mutex_);
    state->sequence = sequence_++;
  }
  timers_.push_back(state);
  return std::make_unique<RepeatingTimer>(std::move(state));
}

void SdlRunLoop::addSource(LoopSource* source) {
  if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) {
    sources_.push_back(source);
  }
}

void SdlRunLoop::removeSource(LoopSource* source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void SdlRunLoop::setEventHandler(std::function<void(const SDL_Event&)> handler) {
  eventHandler_ = std::move(handler);
}

void SdlRunLoop::setSdlWaitable(std::function<bool()> waitable) {
  sdlWaitable_ = std::move(waitable);
}

void SdlRunLoop::enableSdlWakeups() {
  sdlWakeups_ = true;
}

std::optional<double> SdlRunLoop::nextDueTime() {
  std::optional<double> due;
  auto consider = [&due](double time) {
    if (!due || time < *due) due = time;
  };
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) consider(queue_.begin()->first.first);
  }
  for (const auto& timer : timers_) {
    if (timer->valid) consider(timer->due);
  }
  for (LoopSource* source : sources_) {
    if (auto time = source->nextDueTime()) consider(*time);
  }
  return due;
}

// Runs due work one piece at a time and searches afresh after each, because a callback may add or
// remove work, timers or sources. now stays fixed for the pass, so work posted meanwhile with a
// later due time waits for the next pass and events get their turn.
void SdlRunLoop::runDue(double now) {
  constexpr uint64_t kAfterItems = std::numeric_limits<uint64_t>::max();
  std::vector<LoopSource*>& fired = firedThisPass_;
  fired.clear();
  for (;;) {
    // The earliest of: the head of the main queue, a timer, a source; each due by now.
    double bestDue = std::numeric_limits<double>::infinity();
    uint64_t bestSequence = kAfterItems;
    enum class Kind { kNone, kItem, kTimer, kSource } kind = Kind::kNone;
    std::shared_ptr<TimerState> timer;
    LoopSource* source = nullptr;
    auto better = [&](double due, uint64_t sequence) {
      return due <= now && (due < bestDue || (due == bestDue && sequence < bestSequence));
    };
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        const auto& key = queue_.begin()->first;
        if (better(key.first, key.second)) {
          bestDue = key.first;
          bestSequence = key.second;
          kind = Kind::kItem;
        }
      }
    }
    for (const auto& candidate : timers_) {
      if (candidate->valid && better(candidate->due, candidate->sequence)) {
        bestDue = candidate->due;
        bestSequence = candidate->sequence;
        kind = Kind::kTimer;
        timer = candidate;
      }
    }
    for (LoopSource* candidate : sources_) {
      // A source fires at most once a pass, so one that stays due cannot hold up the events.
      if (std::find(fired.begin(), fired.end(), candidate) != fired.end()) continue;
      auto due = candidate->nextDueTime();
      // The strict comparison lets queued work and timers go before a source due at the same time.
      if (due && *due <= now && (*due < bestDue || kind == Kind::kNone)) {
        bestDue = *due;
        bestSequence = kAfterItems;
        kind = Kind::kSource;
        source = candidate;
      }
    }

    switch (kind) {
      case Kind::kNone:
        return;
      case Kind::kItem: {
        std::function<void()> work;
        {
          std::lock_guard lock(mutex_);
          auto head = queue_.begin();
          // Moved out and erased before it runs, as the lock must be free for work that posts
          // again.
          work = std::move(head->second);
          queue_.erase(head);
        }
        if (work) work();
        break;
      }
      case Kind::kTimer: {
        // The next tick keeps the cadence of the first one; missed ticks are not made up.
        const double periods = std::floor((now - timer->start) / timer->interval) + 1;
        // With start 10, interval 0.5 and now 11.2, periods is 3 and the next due time 11.5; the
        // ticks for 10.5 and 11 become one.
        timer->due = timer->start + periods * timer->interval;
        {
          std::lock_guard lock(mutex_);
          // A fresh number puts the next tick behind work already posted for the same time.
          timer->sequence = sequence_++;
        }
        // timer keeps the state alive should the tick destroy its own timer.
        if (timer->valid && timer->tick) timer->tick();
        break;
      }
      case Kind::kSource:
        fired.push_back(source);
        source->fire(now);
        break;
    }
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [](const auto& state) { return !state->valid; }),
                  timers_.end());
    // Work still due stays queued.
    if (stopRequested_) return;
  }
}

void SdlRunLoop::dispatchEvents() {
  SDL_Event event;
  // Asked again before each poll, since a handler may shut the event subsystem down.
  while (SDL_WasInit(SDL_INIT_EVENTS) && SDL_PollEvent(&event) == 1) {
    if (event.type == wakeEventType_) {
      wakePending_ = false;
    } else if (eventHandler_) {
      eventHandler_(event);
    }
  }
}

void SdlRunLoop::sleepUntil(double due, double maxSleepSeconds) {
  const double seconds = std::min(due - clock_.nowSeconds(), maxSleepSeconds);
  if (!(seconds > 0)) return;
  if (sdlWaitable_ && sdlWaitable_()) {
    // Whole milliseconds, rounded up: waking a little late is harmless, early means a spare pass.
    const int milliseconds = static_cast<int>(std::ceil(seconds * 1000));
    SDL_Event event;
    // Takes one event off the queue, so it must be handled here; the others wait for
    // dispatchEvents() in the next pass.
    if (SDL_WaitEventTimeout(&event, milliseconds) == 1) {
      if (event.type == wakeEventType_) {
        wakePending_ = false;
      } else if (eventHandler_) {
        eventHandler_(event);
      }
    }
    return;
  }
  std::unique_lock lock(mutex_);
  // A post made since the pass began has set woken_, and its notification may have come before
  // this wait; checking the flag keeps it from being missed.
  if (!woken_) {
    wakeCondition_.wait_for(lock, std::chrono::duration<double>(seconds),
                            [this] { return woken_; });
  }
  woken_ = false;
}

void SdlRunLoop::runOnePass(double maxSleepSeconds) {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the queue is read: earlier posts are already in it, and later ones set the
    // flag again and cut the sleep short.
    woken_ = false;
  }
  runDue(clock_.nowSeconds());
  if (stopRequested_) return;
  dispatchEvents();
  if (stopRequested_) return;
  const auto due = nextDueTime();
  sleepUntil(due ? *due : std::numeric_limits<double>::infinity(), maxSleepSeconds);
}

void SdlRunLoop::run() {
  // A stop() made before run() is forgotten here.
  stopRequested_ = false;
  while (!stopRequested_) runOnePass(kLongestSleepSeconds);
}

}  // namespace kavlo::output::sdl
