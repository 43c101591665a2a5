// The recognition helper's capture on a sound server of the test's own that is killed and
// started again under it: the engine's tap gets buffers again, numbered on, and the helper goes
// on evaluating (its no-match lines resume) without writing anything new; no file appears in its
// home.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "child_process.h"
#include "pulse_private_server.h"
#include "recognition/platform/pulse/pulse_audio_engine.h"
#include "test_env.h"

namespace kavlo::recognition::pulse {
namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::PrivatePulseServer;
using kavlo::testing::Seconds;
using nlohmann::json;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(RecognitionSoundServerRestart, TheTapGetsBuffersAgainNumberedOn) {
  PrivatePulseServer server({"kavlo_mic"});
  ASSERT_TRUE(server.start());
  // For the whole test: each new connection looks the server up again, as the helper's does.
  const std::string previous = kavlo::testing::envOr("PULSE_SERVER");
  setenv("PULSE_SERVER", server.address().c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() { setenv("PULSE_SERVER", value.c_str(), 1); }
  } restore{previous};
  PulseAudioEngine engine;
  const AudioFormat format = engine.inputFormat();
  ASSERT_GT(format.sampleRate, 0);

  std::atomic<int> buffers{0};
  std::atomic<bool> ordered{true};
  int64_t lastSampleTime = -1;  // capture thread only
  engine.installTap(2048, format, [&](const AudioBufferView&, const AudioTimeStamp& time) {
    if (time.sampleTime <= lastSampleTime) ordered = false;
    lastSampleTime = time.sampleTime;
    ++buffers;
  });
  ASSERT_TRUE(engine.start().ok());
  ASSERT_TRUE(Eventually([&] { return buffers > 3; }, 10s));
  for (int round = 0; round < 2; ++round) {
    server.kill();
    std::this_thread::sleep_for(300ms);
    const int frozen = buffers;
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(buffers, frozen) << "no buffers while the server is away";
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(Eventually([&] { return buffers > frozen + 3; }, 10s)) << "round " << round;
  }
  engine.removeTap();
  engine.stop();
  EXPECT_TRUE(ordered) << "buffer numbers went back";
}

TEST(RecognitionSoundServerRestart, TheHelperGoesOnEvaluatingAfterARestart) {
  PrivatePulseServer server({"kavlo_mic"});
  ASSERT_TRUE(server.start());
  const std::string home = kavlo::testing::makeTempDir("kavlo-recognition-home");
  LaunchOptions options;
  options.executable = std::string(KAVLO_BIN_DIR) + "/kavlo-shazamkit-helper";
  options.args = {"--duration", "60"};
  options.env["PULSE_SERVER"] = server.address();
  options.env["HOME"] = home;
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.env["XDG_DATA_HOME"] = std::nullopt;
  options.env["PULSE_COOKIE"] = std::nullopt;
  // Without a catalog every evaluation writes a no-match line with its reason: what shows that
  // audio is being evaluated.
  options.env["KAVLO_RECOGNITION_CATALOG"] = home + "/no-catalog.sqlite";
  ChildProcess helper(options);
  ASSERT_TRUE(helper.started());
  const auto ready = helper.readStdoutLine(Seconds(15));
  ASSERT_TRUE(ready);
  EXPECT_EQ(json::parse(*ready).value("type", ""), "ready") << *ready;
  const auto isNoMatch = [](const std::string& line) {
    return json::parse(line, nullptr, false).value("type", "") == "no-match";
  };
  ASSERT_TRUE(helper.waitForStdout(isNoMatch, Seconds(15))) << "no evaluation before";

  server.kill();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server.start());
  helper.drainStdout();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(helper.waitForStdout(isNoMatch, Seconds(15))) << "no evaluation after, " << i;
  }
  helper.sendSignal(SIGKILL);
  helper.waitExit(Seconds(5));
  // Only the lines of the run came out: nothing about the outage.
  for (const std::string& line : helper.drainStdout()) {
    EXPECT_TRUE(isNoMatch(line)) << line;
  }
  EXPECT_TRUE(helper.drainStderr().empty());
  EXPECT_EQ(kavlo::testing::runCommand("find '" + home + "' -mindepth 1").output, "");
}

}  // namespace
}  // namespace kavlo::recognition::pulse
