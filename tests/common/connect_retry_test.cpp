// When a new connection to the sound server is tried again, on a virtual clock (microseconds):
// refusals are retried with back-off inside a short window, everything else is final, and no
// attempt may wait past the step's budget.
#include "common/pulse/connect_retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavlo::pulse {
namespace {

constexpr int64_t kMs = 1000;

// Attempt start times (ms after `start`) while every attempt is refused the moment it is made.
std::vector<int64_t> RefusedAttempts(ConnectRetry& retry, int64_t start) {
  std::vector<int64_t> times;
  int64_t now = start;
  for (;;) {
    times.push_back((now - start) / kMs);
    const std::optional<int64_t> next = retry.retryAt(now, /*refused=*/true);
    if (!next) return times;
    EXPECT_GT(*next, now);
    now = *next;
  }
}

TEST(ConnectRetry, RetriesARefusalWithBackOffForAboutTwoSecondsThenGivesUp) {
  ConnectRetry retry(7000 * kMs);
  const std::vector<int64_t> expected = {0, 50, 150, 350, 750, 1550};
  EXPECT_EQ(RefusedAttempts(retry, 7000 * kMs), expected);
  EXPECT_EQ(retry.failures(), 6);
}

TEST(ConnectRetry, OtherFailuresAreFinalAtOnce) {
  // A time limit, access denied, a bad address: another attempt would only repeat the answer.
  ConnectRetry retry(0);
  EXPECT_FALSE(retry.retryAt(10 * kMs, /*refused=*/false));
  EXPECT_EQ(retry.failures(), 1);
}

TEST(ConnectRetry, EachAttemptWaitsOnlyForWhatTheStepHasLeft) {
  ConnectRetry retry(1000 * kMs);
  EXPECT_EQ(retry.attemptBudget(1000 * kMs), kStepTimeout.count() * kMs);
  // A server slow to answer (4.5 s) still fits in the first attempt's wait.
  EXPECT_GT(retry.attemptBudget(1000 * kMs), 4500 * kMs);
  // After refusals the later attempts get less, never more, and nothing past the end.
  ASSERT_TRUE(retry.retryAt(1000 * kMs, true));
  EXPECT_EQ(retry.attemptBudget(1600 * kMs), (kStepTimeout.count() - 600) * kMs);
  EXPECT_EQ(retry.attemptBudget(1000 * kMs + kStepTimeout.count() * kMs + 1), 0);
}

TEST(ConnectRetry, NoRetryIsDueAfterTheBudgetEvenWithinTheWindow) {
  ConnectRetryOptions options;
  options.budget = std::chrono::milliseconds(300);
  options.refusalWindow = std::chrono::milliseconds(2000);
  ConnectRetry retry(0, options);
  const std::vector<int64_t> expected = {0, 50, 150};
  EXPECT_EQ(RefusedAttempts(retry, 0), expected);
}

TEST(StepTimeouts, LetASlowServerThroughAndKeepTheMicrophoneRequestInsideItsWait) {
  // A server that takes 4.5 s to accept a connection is waited for, with room to spare.
  EXPECT_GE(kStepTimeout, std::chrono::milliseconds(5500));
  // The request's four steps (connect, server info, source, stream) stay inside the 30 s wait.
  EXPECT_LT(4 * kStepTimeout, std::chrono::seconds(30));
  // Reconnecting after a loss gives each attempt the same time as the first connection had.
  EXPECT_EQ(BackoffOptions{}.attemptTimeout, kStepTimeout);
}

}  // namespace
}  // namespace kavlo::pulse
