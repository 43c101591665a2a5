// The back-off schedule of a lost sound-server connection, on a virtual clock (microseconds).
#include "common/pulse/reconnect_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavlo::pulse {
namespace {

constexpr int64_t kMs = 1000;

// Attempt times after a loss at `lostAt` when every attempt fails at once.
std::vector<int64_t> AttemptTimes(ReconnectSchedule& schedule, int64_t lostAt, int attempts) {
  std::vector<int64_t> times;
  schedule.lost(lostAt);
  for (int i = 0; i < attempts; ++i) {
    EXPECT_TRUE(schedule.pending());
    const int64_t now = schedule.nextAttempt();  // the virtual clock jumps to the attempt
    times.push_back(now);
    schedule.failed(now);
  }
  return times;
}

TEST(ReconnectSchedule, StartsAtFiftyMillisecondsAndDoublesToOneSecond) {
  ReconnectSchedule schedule;
  const std::vector<int64_t> times = AttemptTimes(schedule, 5000 * kMs, 8);
  const std::vector<int64_t> expected = {5050, 5150, 5350, 5750, 6550, 7550, 8550, 9550};
  ASSERT_EQ(times.size(), expected.size());
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], expected[i] * kMs) << i;
  EXPECT_EQ(schedule.failures(), 8);
  EXPECT_EQ(schedule.currentDelay(), 1000 * kMs);
}

TEST(ReconnectSchedule, AServerBackAfterAnyOutageIsTriedWithinTheLongestWait) {
  // However long the outage, the first attempt after the server is back comes at most the
  // longest wait later (plus the attempt itself).
  for (const int64_t outage : {10 * kMs, 120 * kMs, 999 * kMs, 4321 * kMs, 60000 * kMs}) {
    ReconnectSchedule schedule;
    schedule.lost(0);
    while (schedule.nextAttempt() < outage) schedule.failed(schedule.nextAttempt());
    EXPECT_LE(schedule.nextAttempt() - outage, 1000 * kMs) << outage;
  }
}

TEST(ReconnectSchedule, ASuccessStartsTheNextLossAfresh) {
  ReconnectSchedule schedule;
  AttemptTimes(schedule, 0, 5);
  schedule.succeeded();
  EXPECT_FALSE(schedule.pending());
  EXPECT_EQ(schedule.failures(), 0);
  schedule.lost(20000 * kMs);
  EXPECT_EQ(schedule.nextAttempt(), 20050 * kMs);
}

TEST(ReconnectSchedule, AFailureCountsFromWhenTheAttemptEnded) {
  // An attempt that hung until its time limit: the next wait is counted from its end.
  ReconnectSchedule schedule;
  schedule.lost(0);
  schedule.failed(1050 * kMs);
  EXPECT_EQ(schedule.nextAttempt(), 1150 * kMs);
}

TEST(ReconnectSchedule, OtherLimitsAreKept) {
  ReconnectSchedule schedule(BackoffOptions{std::chrono::milliseconds(0),
                                            std::chrono::milliseconds(300),
                                            std::chrono::milliseconds(100)});
  schedule.lost(0);
  EXPECT_EQ(schedule.nextAttempt(), 0);  // at once
  int64_t now = 0;
  for (int i = 0; i < 40; ++i) {
    schedule.failed(now);
    EXPECT_GT(schedule.nextAttempt(), now);  // never a busy loop
    EXPECT_LE(schedule.currentDelay(), 300 * kMs);
    now = schedule.nextAttempt();
  }
  EXPECT_EQ(schedule.currentDelay(), 300 * kMs);
}

}  // namespace
}  // namespace kavlo::pulse
