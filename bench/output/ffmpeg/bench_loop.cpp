/*
 * Drives the playback benchmarks in real time on one thread. Posted work waits in a queue ordered
 * by due time, and the run loop alternates between draining what is due, refreshing on the grid
 * and sleeping until whichever comes next. Other threads may post, since the queue is touched only
 * under the mutex. Work still queued when the run reaches its end is not run.
 */
#include "bench_loop.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace kavlo::bench {

double MonotonicClock::nowSeconds() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t MonotonicClock::uptimeNanoseconds() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void BenchRunLoop::postAfter(double delaySeconds, std::function<void()> work) {
  const double due = clock_.nowSeconds() + (delaySeconds > 0 ? delaySeconds : 0);
  std::lock_guard lock(mutex_);
  // The sequence number breaks ties, so work with equal due times runs in posting order.
  queue_.emplace(std::make_pair(due, sequence_++), std::move(work));
  wake_.notify_all();
}

std::unique_ptr<output::Timer> BenchRunLoop::scheduleRepeatingTimer(double, std::function<void()>) {
  return nullptr;  // the playback backend uses none
}

void BenchRunLoop::runDueWork() {
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || queue_.begin()->first.first > clock_.nowSeconds()) return;
      work = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
    }
    // Called with the mutex released, because the work may itself post, which locks it again.
    work();
  }
}

void BenchRunLoop::run(double start, double end, double period,
                       const std::function<void(double)>& refresh) {
  int64_t tick = 0;
  while (true) {
    const double now = clock_.nowSeconds();
    if (now >= end) return;
    runDueWork();
    const double tickTime = start + static_cast<double>(tick) * period;
    if (clock_.nowSeconds() >= tickTime) {
      if (clock_.nowSeconds() > tickTime + period) ++lateRefreshes;
      // The picture prepared now is shown at the next grid time.
      refresh(tickTime + period);
      // With a 16.7 ms period, if tick 0's refresh ends at 40 ms, tick 1 is skipped (its period
      // ended at 33.3 ms) and tick 2 runs at once.
      ++tick;
      // Skip grid points that have fully passed; their pictures were never made.
      while (start + static_cast<double>(tick) * period + period < clock_.nowSeconds()) ++tick;
      continue;
    }
    std::unique_lock lock(mutex_);
    double wakeAt = tickTime;
    if (!queue_.empty()) wakeAt = std::min(wakeAt, queue_.begin()->first.first);
    const double wait = wakeAt - clock_.nowSeconds();
    // The lock is held from reading the queue's head, so no post slips in unnoticed; an early
    // wake-up merely repeats the checks.
    if (wait > 0) wake_.wait_for(lock, std::chrono::duration<double>(wait));
  }
}

void playSegment(output::Player& player, std::shared_ptr<output::PlayerItem> item, double start,
                 double end, output::ObserverToken& observer) {
  item->setPreferredForwardBufferDuration(2.0);
  player.replaceCurrentItem(std::move(item));
  // As the decks do: the player knows the segment, so the seam shows no frame past its end.
  player.setLoopSegment(start, end);
  player.seekToTime(start, 0, 0);
  // The callback keeps a reference to the player, which must outlive the observer.
  observer = player.addPeriodicTimeObserver(1.0 / 30, [&player, start, end](double t) {
    if (std::isfinite(t) && t >= end - 0.002) player.seekToTime(start, 0, 0);
  });
  player.playImmediatelyAtRate(1.0);
}

}  // namespace kavlo::bench
