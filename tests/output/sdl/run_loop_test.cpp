// The main run loop: order of work, delays and timers on a virtual clock, and a real wake-up from
// another thread.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "output/platform/sdl/sdl_host_clock.h"
#include "output/platform/sdl/sdl_run_loop.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output::sdl {
namespace {

using kavlo::output::testing::FakeHostClock;

class RunLoopOrderTest : public ::testing::Test {
 protected:
  // One pass that runs what is due on the virtual clock and never sleeps.
  void pass() { loop_.runOnePass(0); }

  FakeHostClock clock_;
  SdlRunLoop loop_{clock_};
  std::vector<std::string> ran_;
};

TEST_F(RunLoopOrderTest, WorkRunsInPostingOrderAndNeverInsidePost) {
  loop_.post([this] {
    ran_.push_back("a");
    loop_.post([this] { ran_.push_back("c"); });
  });
  loop_.post([this] { ran_.push_back("b"); });
  loop_.postAfter(-1, [this] { ran_.push_back("d"); });
  EXPECT_TRUE(ran_.empty());
  pass();
  pass();
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b", "d", "c"}));
}

TEST_F(RunLoopOrderTest, DelayedWorkRunsWhenDueInDueOrder) {
  loop_.postAfter(2.0, [this] { ran_.push_back("late"); });
  loop_.postAfter(1.0, [this] { ran_.push_back("early-1"); });
  loop_.postAfter(1.0, [this] { ran_.push_back("early-2"); });
  pass();
  EXPECT_TRUE(ran_.empty());
  clock_.advance(0.999);
  pass();
  EXPECT_TRUE(ran_.empty());
  clock_.advance(0.002);
  pass();
  EXPECT_EQ(ran_, (std::vector<std::string>{"early-1", "early-2"}));
  clock_.advance(5);
  loop_.post([this] { ran_.push_back("now"); });
  pass();
  // Work due earlier runs before work posted later.
  EXPECT_EQ(ran_, (std::vector<std::string>{"early-1", "early-2", "late", "now"}));
}

TEST_F(RunLoopOrderTest, TimerKeepsItsCadenceAndSkipsMissedTicks) {
  int ticks = 0;
  auto timer = loop_.scheduleRepeatingTimer(3.0, [&ticks] { ++ticks; });
  const double start = clock_.nowSeconds();
  clock_.setNow(start + 2.9);
  pass();
  EXPECT_EQ(ticks, 0);
  clock_.setNow(start + 3.1);
  pass();
  EXPECT_EQ(ticks, 1);
  // The loop was busy for three intervals: one late tick, not three.
  clock_.setNow(start + 12.5);
  pass();
  EXPECT_EQ(ticks, 2);
  clock_.setNow(start + 14.9);
  pass();
  EXPECT_EQ(ticks, 2);
  clock_.setNow(start + 15.0);
  pass();
  EXPECT_EQ(ticks, 3);
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  clock_.setNow(start + 30);
  pass();
  EXPECT_EQ(ticks, 3);
}

TEST_F(RunLoopOrderTest, TimerInvalidatedByEarlierWorkDoesNotTickWhenDue) {
  int ticks = 0;
  std::unique_ptr<Timer> timer = loop_.scheduleRepeatingTimer(1.0, [&ticks] { ++ticks; });
  loop_.postAfter(0.5, [&timer] { timer->invalidate(); });
  clock_.advance(2);  // both are due in the same pass; the work was due first
  pass();
  EXPECT_EQ(ticks, 0);
  // Destroying a timer stops it as well.
  auto other = loop_.scheduleRepeatingTimer(1.0, [&ticks] { ++ticks; });
  other.reset();
  clock_.advance(5);
  pass();
  EXPECT_EQ(ticks, 0);
}

class CountingSource : public LoopSource {
 public:
  explicit CountingSource(std::vector<std::string>& log) : log_(log) {}
  std::optional<double> nextDueTime() override { return due; }
  void fire(double) override {
    log_.push_back("tick");
    due.reset();
  }
  std::optional<double> due;

 private:
  std::vector<std::string>& log_;
};

TEST_F(RunLoopOrderTest, SourcesFireInDueOrderWithWork) {
  CountingSource source(ran_);
  loop_.addSource(&source);
  source.due = clock_.nowSeconds() + 0.5;
  loop_.postAfter(0.25, [this] { ran_.push_back("first"); });
  loop_.postAfter(0.75, [this] { ran_.push_back("last"); });
  clock_.advance(1);
  pass();
  EXPECT_EQ(ran_, (std::vector<std::string>{"first", "tick", "last"}));
  loop_.removeSource(&source);
}

TEST(RunLoopWakeUp, PostFromAnotherThreadEndsTheSleep) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0);
  MonotonicHostClock clock;
  SdlRunLoop loop(clock);
  loop.enableSdlWakeups();
  bool ran = false;
  double ranAt = 0;
  const double start = clock.nowSeconds();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.post([&] {
      ran = true;
      ranAt = clock.nowSeconds();
      loop.stop();
    });
  });
  // Nothing is scheduled: without the wake-up the loop would sleep its longest sleep (10 s).
  loop.run();
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(ranAt - start, 5);
}

}  // namespace
}  // namespace kavlo::output::sdl
