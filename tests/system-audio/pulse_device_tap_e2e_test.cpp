// The PulseAudio device-tap backend driven through its interface against the private server:
// what the helper's setup sees (default sink, UID, format), what one IO cycle carries and on
// which thread it runs, and that nothing runs once the IO proc is destroyed.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "system-audio/platform/pulse/pulse_device_tap.h"
#include "test_env.h"

namespace kavlo::sysaudio::pulse {
namespace {

// Walks the device tap through its whole life on a real server: find the output, create the tap,
// build the aggregate on it, attach an IO proc, start, then tear down in reverse. OnCycle runs on
// the IO queue's thread and only counts into Cycles, while the test thread polls those counters
// and does the checking. The other tests cover taps that are refused and a server that cannot be
// reached. Calls return 0 or a negated PulseAudio error code.
struct Cycles {
  std::atomic<int> calls{0};
  std::atomic<int> badShape{0};  // cycles that were not one 10 ms stereo buffer
  std::atomic<int> offQueue{0};  // cycles run on another thread than the IO queue's
  // Taken when the object is built, so Cycles has to be created on the test's own thread.
  pthread_t mainThread = pthread_self();
};

void OnCycle(void* context, const AudioBufferList* list) {
  auto& cycles = *static_cast<Cycles*>(context);
  char name[32] = {};
  // Linux limits thread names to 15 characters plus the terminator; "system-audio-io" uses all 15.
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (std::strcmp(name, "system-audio-io") != 0 ||
      pthread_equal(pthread_self(), cycles.mainThread)) {
    cycles.offQueue++;
  }
  // 48 kHz: 480 frames of 2 float channels.
  if (list == nullptr || list->numberBuffers != 1 || list->buffers[0].dataByteSize != 3840 ||
      list->buffers[0].numberChannels != 2 || list->buffers[0].data == nullptr) {
    cycles.badShape++;
  }
  // Counted last, so once the test sees 20 calls, any fault found in those cycles is already in
  // the other two counters.
  cycles.calls++;
}

// Gives up after 300 waits of 10 ms, about 3 s, without reporting it; the caller has to check the
// count itself.
void WaitForCalls(const Cycles& cycles, int count) {
  for (int i = 0; i < 300 && cycles.calls < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(PulseDeviceTap, CapturesTenMillisecondFragmentsOnTheIOQueue) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the private server";
  PulseDeviceTap platform;
  AudioObjectID output = 0;
  ASSERT_EQ(platform.defaultSystemOutputDevice(output), 0);
  ASSERT_NE(output, 0u);
  std::optional<std::string> uid;
  ASSERT_EQ(platform.deviceUID(output, uid), 0);
  EXPECT_EQ(uid, "kavlo_out");

  TapDescription description;
  description.name = "Kavlo System Audio test";
  description.isPrivate = true;
  description.uuid = platform.newUUIDString();
  AudioObjectID tap = 0;
  ASSERT_EQ(platform.createProcessTap(description, tap), 0);
  EXPECT_EQ(platform.tappedSinkName(), "kavlo_out");

  // The aggregate description must name the tapped sink and the tap.
  Dictionary wrong{{"uid", PropertyValue::Text("x")},
                   {"master", PropertyValue::Text("kavlo_out")},
                   {"subdevices", PropertyValue::List({})},
                   {"taps", PropertyValue::List({})}};
  AudioObjectID aggregate = 0;
  // The master is right here, but the empty subdevice and tap lists are enough for a refusal.
  EXPECT_EQ(platform.createAggregateDevice(wrong, aggregate), -PA_ERR_INVALID);
  Dictionary aggregateDescription{
      {"uid", PropertyValue::Text("org.example.test.system-audio.1")},
      {"master", PropertyValue::Text("kavlo_out")},
      {"subdevices", PropertyValue::List({{{"uid", PropertyValue::Text("kavlo_out")}}})},
      {"taps", PropertyValue::List({{{"uid", PropertyValue::Text(description.uuid)},
                                     {"drift", PropertyValue::Boolean(true)}}})}};
  // The tap entry carries the UUID set in the tap description above; that is what ties the
  // aggregate to the tap.
  ASSERT_EQ(platform.createAggregateDevice(aggregateDescription, aggregate), 0);

  StreamDescription format;
  ASSERT_EQ(platform.tapFormat(tap, format), 0);
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channelsPerFrame, 2u);
  // Two channels of 4-byte floats.
  EXPECT_EQ(format.bytesPerFrame, 8u);

  auto queue = platform.createSerialQueue("org.example.test.system-audio");
  EXPECT_EQ(queue->label(), "org.example.test.system-audio");
  Cycles cycles;
  IOProcID proc = 0;
  ASSERT_EQ(platform.createIOProcID(aggregate, *queue, &OnCycle, &cycles, proc), 0);
  // Creating the IO proc must not start it; 100 ms would be room for about ten cycles.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cycles.calls, 0) << "cycles before start";

  ASSERT_EQ(platform.start(aggregate, proc), 0);
  WaitForCalls(cycles, 20);
  EXPECT_GE(cycles.calls, 20);
  EXPECT_EQ(cycles.badShape, 0);
  EXPECT_EQ(cycles.offQueue, 0);

  ASSERT_EQ(platform.stop(aggregate, proc), 0);
  ASSERT_EQ(platform.destroyIOProcID(aggregate, proc), 0);
  // Read only after the proc is destroyed, because a cycle could still be counted before that.
  // Cycles is a local variable, so a later call would also write to a dead object.
  const int afterStop = cycles.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cycles.calls, afterStop) << "the IO proc ran after it was destroyed";
  EXPECT_EQ(platform.destroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(platform.destroyProcessTap(tap), 0);
  // A destroyed tap's ID is forgotten, so using it again finds no entity.
  EXPECT_EQ(platform.destroyProcessTap(tap), -PA_ERR_NOENTITY);
}

TEST(PulseDeviceTap, RefusesTapsItCannotProvide) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the private server";
  PulseDeviceTap platform;
  TapDescription muted;
  muted.muteBehavior = 1;  // muting what is tapped is not possible on a monitor
  TapDescription excluding;
  excluding.excludedProcesses = {1234};
  AudioObjectID tap = 0;
  EXPECT_EQ(platform.createProcessTap(muted, tap), -PA_ERR_NOTSUPPORTED);
  EXPECT_EQ(platform.createProcessTap(excluding, tap), -PA_ERR_NOTSUPPORTED);
  // A refused request leaves the caller's ID at 0.
  EXPECT_EQ(tap, 0u);
}

TEST(PulseDeviceTap, ReportsAMissingServerAsConnectionRefused) {
  const std::string dir = kavlo::testing::makeTempDir("kavlo-no-pulse-tap");
  const char* saved = std::getenv("PULSE_SERVER");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string previous = saved != nullptr ? saved : "";
  setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
  {
    // The inner scope destroys the platform before the variable is put back.
    PulseDeviceTap platform;
    // Starts at a nonzero value so that the reset to 0 on failure shows.
    AudioObjectID output = 7;
    EXPECT_EQ(platform.defaultSystemOutputDevice(output), -PA_ERR_CONNECTIONREFUSED);
    EXPECT_EQ(output, 0u);
  }
  if (saved != nullptr) setenv("PULSE_SERVER", previous.c_str(), 1);
}

}  // namespace
}  // namespace kavlo::sysaudio::pulse
