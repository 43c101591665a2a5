// kavlo-system-audio-helper on a sound server of the test's own that is killed and started again,
// or stopped, under it: frames keep coming throughout, capture comes back after a restart, SIGTERM
// ends the helper promptly while the server does not answer, and no file appears in its home.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "pulse_private_server.h"
#include "test_env.h"

namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::PrivatePulseServer;
using kavlo::testing::Seconds;
using nlohmann::json;

std::optional<uint64_t> Buffers(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  const json j = json::parse(*line, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "frame") return std::nullopt;
  return j.at("buffers").get<uint64_t>();
}

class SoundServerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    home = kavlo::testing::makeTempDir("kavlo-sysaudio-home");
    LaunchOptions options;
    options.executable = std::string(KAVLO_BIN_DIR) + "/kavlo-system-audio-helper";
    options.env["PULSE_SERVER"] = server.address();
    options.env["HOME"] = home;
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    options.env["PULSE_COOKIE"] = std::nullopt;
    helper = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(helper->started());
    const auto ready = helper->readStdoutLine(Seconds(5));
    ASSERT_TRUE(ready) << "no ready line";
    ASSERT_EQ(json::parse(*ready).value("type", ""), "ready") << *ready;
  }

  // The first frame whose buffers exceed `above`, within the timeout.
  std::optional<uint64_t> waitBuffersAbove(uint64_t above, double timeout) {
    const auto line = helper->waitForStdout(
        [&](const std::string& l) {
          const auto buffers = Buffers(l);
          return buffers && *buffers > above;
        },
        Seconds(timeout));
    return Buffers(line);
  }

  PrivatePulseServer server{{"kavlo_out"}};
  std::string home;
  std::unique_ptr<ChildProcess> helper;
};

TEST_F(SoundServerRestart, CaptureComesBackAfterEachRestartWhileFramesKeepComing) {
  auto counted = waitBuffersAbove(5, 10);
  ASSERT_TRUE(counted) << "capture never ran";
  for (int round = 0; round < 2; ++round) {
    server.kill();
    helper->drainStdout();
    // During the outage frames keep their cadence; "buffers" stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    helper->drainStdout();
    std::optional<uint64_t> frozen;
    int frames = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until) {
      const auto buffers = Buffers(helper->readStdoutLine(Seconds(1)));
      ASSERT_TRUE(buffers) << "frames stopped during the outage";
      if (frozen) {
        EXPECT_EQ(*buffers, *frozen);
      }
      frozen = buffers;
      ++frames;
    }
    EXPECT_GE(frames, 10);
    ASSERT_TRUE(server.start());
    counted = waitBuffersAbove(*frozen + 10, 10);
    EXPECT_TRUE(counted) << "no capture after restart " << round;
    if (!counted) break;
  }
  helper->sendSignal(SIGTERM);
  const auto status = helper->waitExit(Seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // The helper keeps no files: nothing in its home (no cookie either).
  EXPECT_EQ(kavlo::testing::runCommand("find '" + home + "' -mindepth 1").output, "");
}

TEST_F(SoundServerRestart, SigtermEndsTheHelperPromptlyWhileTheServerIsStopped) {
  ASSERT_TRUE(waitBuffersAbove(0, 10));
  server.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto sent = std::chrono::steady_clock::now();
  helper->sendSignal(SIGTERM);
  // The teardown never waits for the server; it used to wait 2 s for the cork's answer. The
  // limit here is generous (bench/reliability/sound-server measures the figure).
  const auto status = helper->waitExit(Seconds(1.5));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  server.resume();
  ASSERT_TRUE(status) << "still running " << took << " s after SIGTERM";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
