// kavlo-system-audio-helper against the private PulseAudio server (PULSE_SERVER; default sink
// kavlo_out): what it hears of a tone and of silence, how it ends on SIGTERM and SIGINT, how it
// follows a change of the default sink, and how it fails without a server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_env.h"

namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::Seconds;
using nlohmann::json;

constexpr const char* kStreamName = "Kavlo System Audio";

// KAVLO_BIN_DIR is defined for this test's own sources (binPath() in the shared helper library is
// compiled without it).
std::string HelperPath() {
  return std::string(KAVLO_BIN_DIR) + "/kavlo-system-audio-helper";
}

std::string Tool(const std::string& name) {
  std::string path = kavlo::testing::runCommand("command -v " + name).output;
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

// A 440 Hz sine at amplitude 0.5 played into the sink for the given seconds.
std::unique_ptr<ChildProcess> PlayTone(const std::string& sink, double seconds) {
  LaunchOptions options;
  options.executable = Tool("sox");
  options.args = {"-q",   "-n",  "-t",  "pulseaudio", sink, "synth", std::to_string(seconds),
                  "sine", "440", "vol", "0.5"};
  return std::make_unique<ChildProcess>(options);
}

// The sample rate of a sink as the server reports it.
int SinkRate(const std::string& sink) {
  const std::string listing = kavlo::testing::runCommand("pactl list short sinks").output;
  const std::regex row(sink + "\\s+\\S+\\s+\\S+\\s+\\d+ch\\s+(\\d+)Hz");
  std::smatch match;
  return std::regex_search(listing, match, row) ? std::stoi(match[1]) : -1;
}

bool HelperStreamListed() {
  return kavlo::testing::runCommand("pactl list source-outputs").output.find(kStreamName) !=
         std::string::npos;
}

struct Frame {
  double energy, low, mid, high;
  uint64_t buffers;
};

std::optional<Frame> ParseFrame(const std::string& line) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "frame") return std::nullopt;
  const json& bands = j.at("bands");
  return Frame{j.at("energy"), bands.at("low"), bands.at("mid"), bands.at("high"), j.at("buffers")};
}

class SystemAudioHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kavlo::testing::envOr("PULSE_SERVER").empty()) << "needs the private server";
  }

  // Starts the helper and takes its "ready" line.
  void startHelper() {
    LaunchOptions options;
    options.executable = HelperPath();
    // The client library would log at debug level here; the helper must keep it silent.
    options.env["PULSE_LOG"] = "4";
    helper = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(helper->started());
    const auto line = helper->readStdoutLine(Seconds(5));
    ASSERT_TRUE(line.has_value()) << "no ready line";
    ready = json::parse(*line);
    ASSERT_EQ(ready.value("type", ""), "ready") << *line;
  }

  std::optional<Frame> nextFrame(double timeout = 1) {
    const auto line = helper->readStdoutLine(Seconds(timeout));
    if (!line) return std::nullopt;
    return ParseFrame(*line);
  }

  // The first frame that satisfies the predicate within the timeout.
  std::optional<Frame> waitFrame(const std::function<bool(const Frame&)>& match, double timeout) {
    const auto line = helper->waitForStdout(
        [&](const std::string& l) {
          const auto frame = ParseFrame(l);
          return frame && match(*frame);
        },
        Seconds(timeout));
    if (!line) return std::nullopt;
    return ParseFrame(*line);
  }

  std::unique_ptr<ChildProcess> helper;
  json ready;
};

TEST_F(SystemAudioHelper, MeasuresAToneAndSilenceOnTheDefaultSink) {
  startHelper();
  EXPECT_EQ(ready.at("sampleRate").get<int>(), SinkRate("kavlo_out"));
  EXPECT_EQ(ready.at("channels").get<int>(), 2);

  // Silence first: zeros while the cycle count keeps growing.
  std::vector<Frame> quiet;
  for (int i = 0; i < 20; ++i) {
    const auto frame = nextFrame();
    ASSERT_TRUE(frame.has_value());
    quiet.push_back(*frame);
  }
  for (const Frame& f : quiet) {
    EXPECT_EQ(f.energy, 0);
    EXPECT_EQ(f.low, 0);
    EXPECT_EQ(f.mid, 0);
    EXPECT_EQ(f.high, 0);
  }
  EXPECT_GT(quiet.back().buffers, quiet.front().buffers + 20);  // 20 frames: ~66 cycles

  auto tone = PlayTone("kavlo_out", 3);
  ASSERT_TRUE(tone->started());
  ASSERT_TRUE(waitFrame([](const Frame& f) { return f.energy > 0.3; }, 4).has_value());
  std::vector<Frame> loud;
  for (int i = 0; i < 30; ++i) {
    const auto frame = nextFrame();
    ASSERT_TRUE(frame.has_value());
    loud.push_back(*frame);
  }
  // The tone's first and last cycles may be partial; look at the frames in between.
  for (size_t i = 1; i + 1 < loud.size(); ++i) {
    const Frame& f = loud[i];
    EXPECT_NEAR(f.energy, 0.354, 0.01) << i;
    EXPECT_NEAR(f.low, 0.990, 0.03) << i;
    EXPECT_NEAR(f.mid, 0.600, 0.01) << i;
    EXPECT_NEAR(f.high, 0.264, 0.03) << i;
    EXPECT_GE(f.buffers, loud[i - 1].buffers) << i;
  }
  EXPECT_GT(loud.back().buffers, loud.front().buffers + 30);  // 30 frames: ~100 fragments
  tone->waitExit(Seconds(10));

  helper->sendSignal(SIGTERM);
  const auto status = helper->waitExit(Seconds(3));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(
      helper->drainStderr(),
      (std::vector<std::string>{"step=default-output", "step=create-tap", "step=create-aggregate",
                                "step=get-format", "step=create-io", "step=start", "step=ready"}));
}

TEST_F(SystemAudioHelper, EndsWithZeroOnTermAndIntAndLeavesNoStream) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    startHelper();
    ASSERT_TRUE(nextFrame().has_value());
    ASSERT_TRUE(HelperStreamListed());
    helper->sendSignal(signal);
    const auto status = helper->waitExit(Seconds(2));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(HelperStreamListed());
    helper.reset();
  }
}

TEST_F(SystemAudioHelper, FollowsTheDefaultSinkWhenItChanges) {
  const std::string sink = "kavlo_follow_test";
  const std::string module =
      kavlo::testing::runCommand("pactl load-module module-null-sink sink_name=" + sink +
                                 " format=float32le rate=48000 channels=2")
          .output;
  ASSERT_FALSE(module.empty());
  struct Cleanup {
    std::string module;
    ~Cleanup() {
      kavlo::testing::runCommand("pactl set-default-sink kavlo_out");
      kavlo::testing::runCommand("pactl unload-module " + module);
    }
  } cleanup{module};

  // An idle null sink renders in blocks of up to 2 s, so a stream moved onto it could wait that
  // long for its first data; one low-latency recorder keeps it ticking in 10 ms steps, as the
  // test servers do for kavlo_out.
  LaunchOptions keepalive;
  keepalive.executable = "/bin/sh";
  keepalive.args = {"-c", "exec parec -d " + sink + ".monitor --latency-msec=10 --raw >/dev/null"};
  ChildProcess recorder(keepalive);
  ASSERT_TRUE(recorder.started());
  auto tone = PlayTone(sink, 10);
  ASSERT_TRUE(tone->started());
  std::this_thread::sleep_for(std::chrono::seconds(2));

  startHelper();
  // kavlo_out stays silent meanwhile.
  for (int i = 0; i < 15; ++i) {
    const auto frame = nextFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->energy, 0);
  }

  const auto switched = std::chrono::steady_clock::now();
  ASSERT_EQ(kavlo::testing::runCommand("pactl set-default-sink " + sink).status, 0);
  const auto heard = waitFrame([](const Frame& f) { return std::abs(f.energy - 0.354) < 0.01; }, 1);
  ASSERT_TRUE(heard.has_value()) << "no tone within a second of the switch";
  std::printf("tone heard %.0f ms after switching the default sink\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - switched)
                  .count());
  std::optional<Frame> later;
  for (int i = 0; i < 10; ++i) later = nextFrame();  // a third of a second on
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(later->buffers, heard->buffers);

  tone.reset();
  helper->sendSignal(SIGTERM);
  const auto status = helper->waitExit(Seconds(3));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

TEST_F(SystemAudioHelper, KeepsMeasuringWhenTheTappedSinkGoesAway) {
  const std::string sink = "kavlo_unplug_test";
  const std::string module =
      kavlo::testing::runCommand("pactl load-module module-null-sink sink_name=" + sink +
                                 " format=float32le rate=48000 channels=2")
          .output;
  ASSERT_FALSE(module.empty());
  struct Cleanup {
    std::string module;
    bool unloaded = false;
    ~Cleanup() {
      kavlo::testing::runCommand("pactl set-default-sink kavlo_out");
      if (!unloaded) kavlo::testing::runCommand("pactl unload-module " + module);
    }
  } cleanup{module};
  ASSERT_EQ(kavlo::testing::runCommand("pactl set-default-sink " + sink).status, 0);

  startHelper();
  ASSERT_TRUE(nextFrame().has_value());
  // The sink vanishes (headphones unplugged): the server falls back to kavlo_out, where a tone
  // plays; the helper records there with a new stream.
  ASSERT_EQ(kavlo::testing::runCommand("pactl unload-module " + module).status, 0);
  cleanup.unloaded = true;
  auto tone = PlayTone("kavlo_out", 3);
  ASSERT_TRUE(tone->started());
  const auto heard = waitFrame([](const Frame& f) { return std::abs(f.energy - 0.354) < 0.01; }, 2);
  ASSERT_TRUE(heard.has_value()) << "the tone on the new default sink was not heard";
  std::optional<Frame> later;
  for (int i = 0; i < 10; ++i) later = nextFrame();  // a third of a second on
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(later->buffers, heard->buffers);
  helper->sendSignal(SIGINT);
  const auto status = helper->waitExit(Seconds(3));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(helper->drainStderr().size(), 7u);  // the step lines only
}

TEST_F(SystemAudioHelper, WithoutAServerWritesTheDefaultOutputErrorAndExitsWithOne) {
  const std::string dir = kavlo::testing::makeTempDir("kavlo-no-server");
  LaunchOptions options;
  options.executable = HelperPath();
  options.env["PULSE_SERVER"] = "unix:" + dir + "/no-such-socket";
  options.env["PULSE_LOG"] = "4";
  ChildProcess lonely(options);
  ASSERT_TRUE(lonely.started());
  const auto status = lonely.waitExit(Seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  const auto out = lonely.drainStdout();
  ASSERT_EQ(out.size(), 1u);
  const json line = json::parse(out[0]);
  EXPECT_EQ(line.value("type", ""), "error");
  EXPECT_TRUE(line.value("message", "").starts_with("default-output:")) << out[0];
  EXPECT_EQ(lonely.drainStderr(), std::vector<std::string>{"step=default-output"});
}

}  // namespace
