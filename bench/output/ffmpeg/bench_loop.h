// A real-time run loop and host clock for the playback benchmarks: CLOCK_MONOTONIC seconds, work
// posted from any thread, delayed work in due order, and a 60 Hz refresh on the nominal grid (as
// the display link paces itself where presentation does not block on vsync). Also the steps a
// deck takes to play a looped segment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "output/platform/host_clock.h"
#include "output/platform/playback_player.h"
#include "output/platform/run_loop.h"

namespace kavlo::bench {

// What both playback benchmarks play: 1920x1080 30 fps clips, looped in 2 s segments, sampled by
// a 60 Hz refresh.
inline constexpr double kRefresh = 1.0 / 60;
inline constexpr double kFps = 30;
inline constexpr double kLoopLength = 2.0;

class MonotonicClock : public output::HostClock {
 public:
  double nowSeconds() const override;
  int64_t uptimeNanoseconds() const override;
};

class BenchRunLoop : public output::RunLoop {
 public:
  explicit BenchRunLoop(const output::HostClock& clock) : clock_(clock) {}
  void post(std::function<void()> work) override { postAfter(0, std::move(work)); }
  void postAfter(double delaySeconds, std::function<void()> work) override;
  std::unique_ptr<output::Timer> scheduleRepeatingTimer(double, std::function<void()>) override;

  // Runs due work and calls refresh(targetTime) once per period on the grid from start, until
  // the host clock reaches end. A refresh that comes late keeps its grid time (no catching up
  // with a burst); lateRefreshes counts those that ran more than a period late.
  void run(double start, double end, double period, const std::function<void(double)>& refresh);
  int64_t lateRefreshes = 0;

 private:
  void runDueWork();
  const output::HostClock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::pair<double, uint64_t>, std::function<void()>> queue_;  // guarded by mutex_
  uint64_t sequence_ = 0;
};

// What a deck does with a new item: a 2 s forward buffer, the item made current, an exact seek to
// start, a periodic check every 1/30 s that seeks back to start once the time reaches end - 2 ms
// (its token goes to observer), and playback at rate 1.
void playSegment(output::Player& player, std::shared_ptr<output::PlayerItem> item, double start,
                 double end, output::ObserverToken& observer);

}  // namespace kavlo::bench
