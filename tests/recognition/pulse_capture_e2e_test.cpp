// The PulseAudio backend of the recognition helper on the private sound server: what it
// reports about the microphone and the buffers it delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "child_process.h"
#include "recognition/platform/pulse/pulse_audio_engine.h"
#include "recognition/platform/pulse/pulse_microphone_authorization.h"
#include "recognition/platform/pulse/pulse_microphone_probe.h"
#include "recognition_e2e_support.h"
#include "test_env.h"

// Counts C++ allocations per thread, so that the test can see whether the capture path (the
// sound server's loop thread running our read callback and the tap) allocates. libpulse itself is
// C and allocates with malloc, which this does not count.
namespace {
thread_local uint64_t allocationsOnThisThread = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocationsOnThisThread;
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace kavlo::recognition::pulse {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string missingServer() {
  return "unix:" + kavlo::testing::makeTempDir("kavlo-no-server") + "/native";
}

// What the tap saw; the tap itself only copies figures into preallocated storage.
struct TapRecord {
  static constexpr size_t kCapacity = 4096;
  std::mutex mutex;
  std::vector<uint32_t> frames;
  std::vector<uint32_t> channels;
  std::vector<int64_t> sampleTimes;
  std::vector<double> hostTimes;
  std::vector<double> rms;
  std::atomic<int> calls{0};
  std::thread::id thread;
  uint64_t allocationsAtFirstCall = 0;
  uint64_t allocationsAtLastCall = 0;

  TapRecord() {
    frames.reserve(kCapacity);
    channels.reserve(kCapacity);
    sampleTimes.reserve(kCapacity);
    hostTimes.reserve(kCapacity);
    rms.reserve(kCapacity);
  }
  void add(const AudioBufferView& buffer, const AudioTimeStamp& time) {
    std::lock_guard lock(mutex);
    if (calls.fetch_add(1) == 0) allocationsAtFirstCall = allocationsOnThisThread;
    allocationsAtLastCall = allocationsOnThisThread;
    thread = std::this_thread::get_id();
    if (frames.size() == kCapacity) return;
    double sum = 0;
    const size_t count = static_cast<size_t>(buffer.frameCount) * buffer.channelCount;
    for (size_t i = 0; i < count; ++i) sum += buffer.samples[i] * buffer.samples[i];
    frames.push_back(buffer.frameCount);
    channels.push_back(buffer.channelCount);
    sampleTimes.push_back(time.sampleTimeValid ? time.sampleTime : -1);
    hostTimes.push_back(time.hostTimeValid ? time.hostTimeSeconds : -1);
    rms.push_back(count ? std::sqrt(sum / static_cast<double>(count)) : 0);
  }
};

class PulseCaptureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kavlo::testing::envOr("PULSE_SERVER").empty()) {
      GTEST_FAIL() << "needs the private sound server (scripts/with-test-servers.sh)";
    }
  }
};

TEST_F(PulseCaptureE2E, AuthorisationFollowsWhatTheServerAllows) {
  EXPECT_EQ(probeMicrophone(2000ms), kAuthorizationAuthorized);
  PulseMicrophoneAuthorization authorization;
  EXPECT_EQ(authorization.authorizationStatus(), kAuthorizationAuthorized);
  std::promise<bool> answer;
  authorization.requestAccess([&answer](bool granted) { answer.set_value(granted); });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(future.get());

  // No server says nothing about permission: the status is not determined and a request is
  // granted, so that a run goes on to the start and reports its failure as a start failure.
  ScopedEnv noServer("PULSE_SERVER", missingServer());
  EXPECT_EQ(authorization.authorizationStatus(), kAuthorizationNotDetermined);
  std::promise<bool> noServerAnswer;
  authorization.requestAccess(
      [&noServerAnswer](bool granted) { noServerAnswer.set_value(granted); });
  auto noServerFuture = noServerAnswer.get_future();
  ASSERT_EQ(noServerFuture.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(noServerFuture.get());
}

TEST_F(PulseCaptureE2E, DeliversFullBuffersOfTheSourceFormatWithRunningTimeStamps) {
  const auto source = recognition::testing::defaultSourceFormat();
  ASSERT_TRUE(source);
  PulseAudioEngine engine;
  const AudioFormat format = engine.inputFormat();
  EXPECT_EQ(format.channelCount, source->channels);
  EXPECT_EQ(format.sampleRate, source->sampleRate);

  TapRecord record;
  engine.installTap(2048, format, [&record](const AudioBufferView& b, const AudioTimeStamp& t) {
    record.add(b, t);
  });
  const double before =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(engine.start().ok());

  // A 0.5-amplitude tone into the microphone sink for a second and a half.
  const std::string tone = kavlo::testing::makeTempDir("kavlo-tone") + "/tone.wav";
  ASSERT_EQ(kavlo::testing::runCommand("sox -n -r 48000 -c 2 '" + tone +
                                       "' synth 1.5 sine 440 gain -6.0206 2>/dev/null")
                .status,
            0);
  kavlo::testing::LaunchOptions play;
  play.executable = "/usr/bin/paplay";
  play.args = {"-d", recognition::testing::kMicrophoneSink, tone};
  {
    kavlo::testing::ChildProcess player(play);
    ASSERT_TRUE(player.waitExit(kavlo::testing::Seconds(15)));
  }
  std::this_thread::sleep_for(300ms);
  engine.removeTap();
  const int callsAtRemoval = record.calls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(record.calls.load(), callsAtRemoval) << "tap calls after removeTap";
  engine.stop();

  std::lock_guard lock(record.mutex);
  ASSERT_GE(record.frames.size(), 20u) << "about 2 s of 2048-frame buffers at 48 kHz";
  EXPECT_NE(record.thread, std::this_thread::get_id());
  EXPECT_EQ(record.allocationsAtLastCall, record.allocationsAtFirstCall)
      << "the capture path allocated between buffers";
  double loudest = 0;
  for (size_t i = 0; i < record.frames.size(); ++i) {
    EXPECT_EQ(record.frames[i], 2048u);
    EXPECT_EQ(record.channels[i], source->channels);
    EXPECT_EQ(record.sampleTimes[i], static_cast<int64_t>(i) * 2048) << "buffer " << i;
    EXPECT_GT(record.hostTimes[i], before - 1.0);
    if (i > 0) {
      EXPECT_GT(record.hostTimes[i], record.hostTimes[i - 1]);
    }
    // Host times follow the audio's own time, not the moment each callback happened to run.
    const double audioSeconds = static_cast<double>(i) * 2048 / source->sampleRate;
    EXPECT_NEAR(record.hostTimes[i] - record.hostTimes[0], audioSeconds, 0.1) << "buffer " << i;
    loudest = std::max(loudest, record.rms[i]);
  }
  EXPECT_NEAR(loudest, 0.3535, 0.02) << "the tone arrives unchanged";
}

TEST_F(PulseCaptureE2E, StartFailsWithADescriptionWhenTheMicrophoneDisappeared) {
  using kavlo::testing::runCommand;
  if (recognition::testing::serverIsPipeWire()) {
    // PipeWire's session manager records from the default source instead when the source a new
    // stream names is gone, so there capture starts; nothing fails to report.
    GTEST_SKIP() << "PipeWire falls back to the default source";
  }
  const auto previous = recognition::testing::defaultSourceFormat();
  ASSERT_TRUE(previous);
  const auto loaded = runCommand(
      "pactl load-module module-null-sink sink_name=kavlo_vanishing format=float32le rate=32000 "
      "channels=1");
  ASSERT_EQ(loaded.status, 0);
  const std::string module = loaded.output.substr(0, loaded.output.find('\n'));
  ASSERT_EQ(runCommand("pactl set-default-source kavlo_vanishing.monitor").status, 0);

  PulseAudioEngine engine;
  const AudioFormat format = engine.inputFormat();
  EXPECT_EQ(format.sampleRate, 32000);
  EXPECT_EQ(format.channelCount, 1u);
  engine.installTap(2048, format, [](const AudioBufferView&, const AudioTimeStamp&) {});
  runCommand("pactl unload-module " + module);  // the microphone goes away before the start
  const auto started = engine.start();
  runCommand("pactl set-default-source '" + previous->name + "'");
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message.find("kavlo_vanishing.monitor"), std::string::npos)
      << started.error().message;
  engine.stop();
}

TEST_F(PulseCaptureE2E, StartFailsWithADescriptionWhenThereIsNoServer) {
  ScopedEnv noServer("PULSE_SERVER", missingServer());
  PulseAudioEngine engine;
  const AudioFormat format = engine.inputFormat();
  EXPECT_EQ(format.channelCount, 0u);
  engine.installTap(2048, format, [](const AudioBufferView&, const AudioTimeStamp&) {});
  const auto started = engine.start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message.find("sound server"), std::string::npos)
      << started.error().message;
  engine.removeTap();
  engine.stop();
}

}  // namespace
}  // namespace kavlo::recognition::pulse
