// Both audio helpers against a sound server that is slow or busy when they start: behind a server
// that takes 4.5 s to accept a connection each helper proceeds (the recognition helper's
// permission check says "authorized" and its capture then starts), and 30 helpers started at
// once, on the server itself, behind a server that refuses every connection for its first half
// second, or behind the slow one, all succeed. The figures (seconds from start to "ready") are
// printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "slow_accept_proxy.h"
#include "test_env.h"

namespace kavlo::testing {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Environment = std::map<std::string, std::optional<std::string>>;

constexpr auto kSlowAccept = std::chrono::milliseconds(4500);

bool IsType(const std::string& line, const std::string& type) {
  const json parsed = json::parse(line, nullptr, false);
  return parsed.is_object() && parsed.value("type", "") == type;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

class SoundServerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (envOr("PULSE_SERVER").empty()) GTEST_SKIP() << "no private sound server";
    catalog_ = makeTempDir("kavlo-no-catalog") + "/none.sqlite";
  }

  std::unique_ptr<ChildProcess> systemAudio(const Environment& env) {
    LaunchOptions options;
    options.executable = binPath("kavlo-system-audio-helper");
    options.env = env;
    return std::make_unique<ChildProcess>(options);
  }

  std::unique_ptr<ChildProcess> recognition(const Environment& env, std::vector<std::string> args) {
    LaunchOptions options;
    options.executable = binPath("kavlo-shazamkit-helper");
    options.args = std::move(args);
    options.env = env;
    options.env["KAVLO_RECOGNITION_CATALOG"] = catalog_;
    return std::make_unique<ChildProcess>(options);
  }

  // A system audio helper that has written "ready": it gets SIGTERM and must end with status 0.
  static void expectCleanEnd(ChildProcess& helper) {
    helper.sendSignal(SIGTERM);
    const auto status = helper.waitExit(Seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }

  // A recognition run that must reach "stopped" and exit 0; any error line fails.
  static void expectRunToEnd(ChildProcess& helper) {
    std::vector<std::string> before;
    const auto stopped = helper.waitForStdout(
        [](const std::string& line) { return IsType(line, "stopped"); }, Seconds(30), &before);
    EXPECT_TRUE(stopped) << (before.empty() ? "" : before.front());
    for (const std::string& line : before) EXPECT_FALSE(IsType(line, "error")) << line;
    const auto status = helper.waitExit(Seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }

  std::string catalog_;
};

TEST_F(SoundServerStart, BehindAServerThatTakesFourAndAHalfSecondsToAcceptBothHelpersProceed) {
  SlowAcceptProxy proxy(envOr("PULSE_SERVER"), kSlowAccept);
  ASSERT_TRUE(proxy.start());
  const Environment env = proxy.clientEnvironment();

  auto start = Clock::now();
  auto tap = systemAudio(env);
  const auto ready =
      tap->waitForStdout([](const std::string& l) { return IsType(l, "ready"); }, Seconds(30));
  ASSERT_TRUE(ready) << "system audio helper: " << tap->drainStdout().size() << " lines";
  const double tapReady = SecondsSince(start);
  EXPECT_TRUE(
      tap->waitForStdout([](const std::string& l) { return IsType(l, "frame"); }, Seconds(5)));
  expectCleanEnd(*tap);

  start = Clock::now();
  auto status = recognition(env, {"--status"});
  const auto line = status->readStdoutLine(Seconds(30));
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line).value("authorizationStatus", ""), "authorized") << *line;
  const double statusSeconds = SecondsSince(start);
  ASSERT_TRUE(status->waitExit(Seconds(10)));

  // The permission step and the capture start each wait for the slow server, and the run goes on.
  start = Clock::now();
  auto run = recognition(env, {"--duration", "1"});
  const auto runReady = run->waitForStdout(
      [](const std::string& l) { return IsType(l, "ready") || IsType(l, "error"); }, Seconds(40));
  ASSERT_TRUE(runReady);
  EXPECT_TRUE(IsType(*runReady, "ready")) << *runReady;
  const double runSeconds = SecondsSince(start);
  expectRunToEnd(*run);

  std::printf(
      "slow server (%.1f s per accept): system audio ready after %.2f s, status after "
      "%.2f s, recognition ready after %.2f s\n",
      std::chrono::duration<double>(kSlowAccept).count(), tapReady, statusSeconds, runSeconds);
}

struct Burst {
  const char* name;
  std::chrono::milliseconds refuseFor;  // behind a proxy that refuses at first
  std::chrono::milliseconds delay;      // behind a proxy that is slow to accept
  bool direct;                          // on the server itself, no proxy
};

class SoundServerBurst : public SoundServerStart, public ::testing::WithParamInterface<Burst> {};

TEST_P(SoundServerBurst, ThirtyHelpersStartedAtOnceAllSucceed) {
  const Burst burst = GetParam();
  std::unique_ptr<SlowAcceptProxy> proxy;
  Environment env;
  if (!burst.direct) {
    proxy = std::make_unique<SlowAcceptProxy>(envOr("PULSE_SERVER"), burst.delay);
    ASSERT_TRUE(proxy->start(burst.refuseFor));
    env = proxy->clientEnvironment();
  }
  constexpr int kEach = 15;  // 15 system audio helpers and 15 recognition runs
  const auto start = Clock::now();
  std::vector<std::unique_ptr<ChildProcess>> taps, runs;
  for (int i = 0; i < kEach; ++i) {
    taps.push_back(systemAudio(env));
    runs.push_back(recognition(env, {"--duration", "1"}));
  }
  std::vector<double> readySeconds;
  auto awaitReady = [&](ChildProcess& helper, const char* kind, int i) {
    const auto line = helper.waitForStdout(
        [](const std::string& l) { return IsType(l, "ready") || IsType(l, "error"); }, Seconds(40));
    ASSERT_TRUE(line) << kind << " " << i << " wrote nothing";
    EXPECT_TRUE(IsType(*line, "ready")) << kind << " " << i << ": " << *line;
    readySeconds.push_back(SecondsSince(start));
  };
  for (int i = 0; i < kEach; ++i) awaitReady(*taps[i], "system audio helper", i);
  for (int i = 0; i < kEach; ++i) awaitReady(*runs[i], "recognition helper", i);
  for (auto& tap : taps) expectCleanEnd(*tap);
  for (auto& run : runs) expectRunToEnd(*run);
  std::printf(
      "%s: %zu of %d helpers ready, median %.2f s, slowest %.2f s after the start\n", burst.name,
      readySeconds.size(), 2 * kEach, Median(readySeconds),
      readySeconds.empty() ? 0 : *std::max_element(readySeconds.begin(), readySeconds.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SoundServerBurst,
    ::testing::Values(Burst{"on the server itself", std::chrono::milliseconds(0),
                            std::chrono::milliseconds(0), true},
                      Burst{"refused for 0.5 s", std::chrono::milliseconds(500),
                            std::chrono::milliseconds(0), false},
                      Burst{"4.5 s per accept", std::chrono::milliseconds(0), kSlowAccept, false}),
    [](const ::testing::TestParamInfo<Burst>& info) {
      return std::string(info.param.direct              ? "Direct"
                         : info.param.refuseFor.count() ? "RefusingAtFirst"
                                                        : "SlowToAccept");
    });

}  // namespace
}  // namespace kavlo::testing
