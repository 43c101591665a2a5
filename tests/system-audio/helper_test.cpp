// The helper's process logic on the fake platform: setup steps and their diagnostics, every
// setup failure with its message, undo order and exit status, the publish loop's timing and the
// teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fakes.h"
#include "system-audio/helper.h"

namespace kavlo::sysaudio {
namespace {

using testing::CapturedStream;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeDeviceTap;
using testing::FakeRunLoop;

constexpr double kStart = 100;  // the fake clock's reading when the helper starts
const char* const kProduct = "org.example.test";

// One helper lifetime on the fakes. The streams are declared before env because env's initializer
// calls file() on them, and members are built in declaration order.
struct Harness {
  FakeDeviceTap platform;
  FakeRunLoop loop;
  CapturedStream out;
  CapturedStream err;
  HelperEnvironment env{platform, loop, out.file(), err.file(), kProduct};
  std::vector<double> frameTimes;  // fake time at which each frame line was written

  Harness() {
    // The flag is shared by the whole process and an earlier run leaves it at 0, so each harness
    // raises it again.
    keepRunning.store(1);
    loop.beforeWait = [this] {
      size_t frames = 0;
      // Adds 1 for each frame line. This runs at the start of a wait, before the clock moves, so
      // lines not yet counted were written in the pass just finished and get the current time.
      for (const auto& line : out.lines()) frames += line.starts_with("{\"type\":\"frame\"");
      while (frameTimes.size() < frames) frameTimes.push_back(loop.now());
    };
  }
  // Plays the part of a stop signal: the flag drops inside the wait during which the virtual clock
  // reaches this time.
  void stopAt(double time) {
    loop.at(time, [] { keepRunning.store(0); });
  }
  int run() { return RunSystemAudioHelper(env); }
};

// Diagnostics in setup order. Steps(n) takes the first n, so Steps(3) ends with
// step=create-aggregate; n must not exceed 7.
const std::vector<std::string> kAllSteps = {
    "step=default-output", "step=create-tap", "step=create-aggregate",
    "step=get-format",     "step=create-io",  "step=start",
    "step=ready"};

std::vector<std::string> Steps(size_t count) {
  return std::vector<std::string>(kAllSteps.begin(), kAllSteps.begin() + count);
}

// Globals in one source file are initialized from top to bottom, so this must stay above
// kSetupCalls, which copies it.
const std::string kQueueCall = std::string("createIOProcID 3 ") + kProduct + ".system-audio";
// The numbers are the fake's own: 41 is the default device, 2 the tap, 3 the aggregate device and
// 4 the IO proc.
const std::vector<std::string> kSetupCalls = {"defaultSystemOutputDevice",
                                              "deviceUID 41",
                                              "createProcessTap",
                                              "createAggregateDevice",
                                              "tapFormat 2",
                                              "createSerialQueue",
                                              kQueueCall,
                                              "start 3 4"};

// The first setupCount setup calls, then the undo calls. A failing call is counted too, because
// the fake logs before it answers: a refused aggregate device is call 4, so its case starts with
// Calls(4, ...).
std::vector<std::string> Calls(size_t setupCount, std::vector<std::string> undo) {
  std::vector<std::string> calls(kSetupCalls.begin(), kSetupCalls.begin() + setupCount);
  calls.insert(calls.end(), undo.begin(), undo.end());
  return calls;
}

// A status whose four bytes are printable appears in messages as text, while one such as -50
// appears as a number. The cases below use both kinds.
constexpr int32_t kWho = 0x77686F3F;  // "who?"

// One way for setup to fail: arrange breaks the harness before the run, and the other fields say
// how far setup got, what it reported and what it undid.
struct FailureCase {
  const char* name;
  std::function<void(Harness&)> arrange;
  size_t steps;  // diagnostic lines written
  std::string message;
  std::vector<std::string> calls;
};

class SetupFailure : public ::testing::TestWithParam<FailureCase> {};

// The exact match on standard output also shows that no ready line was written before the error.
TEST_P(SetupFailure, WritesOneErrorLineUndoesInReverseAndExitsWithOne) {
  const FailureCase& c = GetParam();
  Harness h;
  c.arrange(h);
  EXPECT_EQ(h.run(), 1);
  EXPECT_THAT(h.out.lines(), ElementsAre("{\"type\":\"error\",\"message\":\"" + c.message + "\"}"));
  EXPECT_THAT(h.err.lines(), ElementsAreArray(Steps(c.steps)));
  EXPECT_THAT(h.platform.calls, ElementsAreArray(c.calls));
}

// The cases follow setup order. The step that fails is not undone itself: a refused tap leaves
// nothing to destroy, and a refused aggregate device leaves only the tap. Steps and calls count
// differently because reading the UID belongs to step=default-output and making the queue to
// step=create-io. Success is not enough for the first two calls, since device 0 or a missing UID
// also ends setup, with noErr in the message. The queue is released last, after the tap.
INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(
        FailureCase{"NoServer", [](Harness& h) { h.platform.defaultDeviceStatus = -6; }, 1,
                    "default-output:-6", Calls(1, {})},
        FailureCase{"NoDefaultDevice", [](Harness& h) { h.platform.defaultDevice = 0; }, 1,
                    "default-output:noErr", Calls(1, {})},
        FailureCase{"UIDUnreadable", [](Harness& h) { h.platform.uidStatus = kWho; }, 1,
                    "read-string:who?", Calls(2, {})},
        FailureCase{"UIDMissing", [](Harness& h) { h.platform.uid.reset(); }, 1,
                    "read-string:noErr", Calls(2, {})},
        FailureCase{"CreateTap", [](Harness& h) { h.platform.createTapStatus = -50; }, 2,
                    "create-tap:-50", Calls(3, {})},
        FailureCase{"CreateAggregate", [](Harness& h) { h.platform.createAggregateStatus = kWho; },
                    3, "create-aggregate:who?", Calls(4, {"destroyProcessTap 2"})},
        FailureCase{"Allocation",
                    [](Harness& h) {
                      // Memory is requested once the aggregate device exists and before
                      // step=get-format. It is no platform call, so the log goes straight from the
                      // four setup calls to the undo.
                      h.env.allocateZeroed = [](size_t, size_t) -> void* { return nullptr; };
                    },
                    3, "allocation", Calls(4, {"destroyAggregateDevice 3", "destroyProcessTap 2"})},
        FailureCase{"TapFormat", [](Harness& h) { h.platform.tapFormatStatus = -10851; }, 4,
                    "tap-format:-10851",
                    Calls(5, {"destroyAggregateDevice 3", "destroyProcessTap 2"})},
        FailureCase{"CreateIO", [](Harness& h) { h.platform.createIOStatus = kWho; }, 5,
                    "create-io:who?",
                    Calls(7, {"destroyAggregateDevice 3", "destroyProcessTap 2", "releaseQueue"})},
        FailureCase{"Start", [](Harness& h) { h.platform.startStatus = -3; }, 6, "start:-3",
                    Calls(8, {"destroyIOProcID 3 4", "destroyAggregateDevice 3",
                              "destroyProcessTap 2", "releaseQueue"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Run, SetsUpPublishesAndTearsDownInReverse) {
  Harness h;
  // Long enough in virtual time for several frames.
  h.stopAt(kStart + 0.2);
  EXPECT_EQ(h.run(), 0);

  EXPECT_THAT(h.err.lines(), ElementsAreArray(kAllSteps));
  const auto lines = h.out.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"type\":\"ready\",\"sampleRate\":48000,\"channels\":2}");
  for (size_t i = 1; i < lines.size(); ++i) {
    // No IO cycle is delivered in this test, so every frame repeats the starting values.
    EXPECT_EQ(lines[i],
              "{\"type\":\"frame\",\"energy\":0.00000000,\"bands\":{\"low\":0.000000,"
              "\"mid\":0.000000,\"high\":0.000000},\"buffers\":0}");
  }
  EXPECT_THAT(
      h.platform.calls,
      ElementsAreArray(Calls(8, {"stop 3 4", "destroyIOProcID 3 4", "destroyAggregateDevice 3",
                                 "destroyProcessTap 2", "releaseQueue"})));
  // The null list is never read: with the proc cleared, deliver() returns before using it.
  EXPECT_FALSE(h.platform.deliver(nullptr));  // the IO proc is gone
}

TEST(Run, BuildsTheTapAndAggregateDescriptions) {
  Harness h;
  // Due at the clock's starting time, so the first wait already ends the loop; the descriptions
  // checked below are made during setup.
  h.stopAt(kStart);
  ASSERT_EQ(h.run(), 0);

  ASSERT_TRUE(h.platform.tapDescription.has_value());
  const TapDescription& tap = *h.platform.tapDescription;
  EXPECT_TRUE(tap.stereoGlobal);
  EXPECT_TRUE(tap.excludedProcesses.empty());
  EXPECT_EQ(tap.name, "Kavlo System Audio");
  EXPECT_TRUE(tap.isPrivate);
  EXPECT_EQ(tap.muteBehavior, 0);
  // The first UUID from the fake's counter. The aggregate device's UID below ends with the second,
  // so the order in which the helper asks for them is fixed here.
  EXPECT_EQ(tap.uuid, "00000000-0000-4000-8000-000000000001");

  ASSERT_TRUE(h.platform.aggregateDescription.has_value());
  const Dictionary& d = *h.platform.aggregateDescription;
  std::vector<std::string> keys;
  for (const auto& entry : d) keys.push_back(entry.key);
  // ElementsAre compares the order as well, so moving a key in the description fails this check.
  EXPECT_THAT(keys, ElementsAre("name", "uid", "master", "private", "stacked", "tapautostart",
                                "subdevices", "taps"));
  EXPECT_EQ(Find(d, "name")->text, "Kavlo System Audio");
  EXPECT_EQ(Find(d, "uid")->text,
            "org.example.test.system-audio.00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(Find(d, "master")->text, "fake-output");
  EXPECT_TRUE(Find(d, "private")->boolean);
  // Checking the kind first shows that the false below is a stored boolean.
  EXPECT_EQ(Find(d, "stacked")->kind, PropertyValue::Kind::kBoolean);
  EXPECT_FALSE(Find(d, "stacked")->boolean);
  EXPECT_TRUE(Find(d, "tapautostart")->boolean);
  const PropertyValue* subdevices = Find(d, "subdevices");
  ASSERT_EQ(subdevices->list.size(), 1u);
  ASSERT_EQ(subdevices->list[0].size(), 1u);
  EXPECT_EQ(Find(subdevices->list[0], "uid")->text, "fake-output");
  const PropertyValue* taps = Find(d, "taps");
  ASSERT_EQ(taps->list.size(), 1u);
  ASSERT_EQ(taps->list[0].size(), 2u);
  // The aggregate device finds its tap through this UUID, so it must equal the one the tap was
  // created with.
  EXPECT_EQ(Find(taps->list[0], "uid")->text, tap.uuid);
  EXPECT_TRUE(Find(taps->list[0], "drift")->boolean);

  EXPECT_EQ(h.platform.queueLabel, "org.example.test.system-audio");
}

TEST(Run, ReadyLineRoundsTheRateAndKeepsTheChannels) {
  // Rounding goes to the nearest integer: cutting off the fraction would turn 44100.6 into 44100,
  // and rounding up would turn 22050.4 into 22051.
  const struct {
    double rate;
    uint32_t channels;
    const char* line;
  } cases[] = {{44100.6, 3, "{\"type\":\"ready\",\"sampleRate\":44101,\"channels\":3}"},
               {22050.4, 2, "{\"type\":\"ready\",\"sampleRate\":22050,\"channels\":2}"},
               {96000, 1, "{\"type\":\"ready\",\"sampleRate\":96000,\"channels\":1}"}};
  for (const auto& c : cases) {
    // A new harness for each case restarts the clock, empties the streams and raises the flag that
    // the previous run left lowered.
    Harness h;
    h.platform.format.sampleRate = c.rate;
    h.platform.format.channelsPerFrame = c.channels;
    h.stopAt(kStart);
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(h.out.lines().at(0), c.line);
  }
}

TEST(Run, SignalDuringSetupStillWritesReadyButNoFrame) {
  Harness h;
  h.platform.onCall = [](const std::string& call) {
    // Drops the flag while the tap is being made. The remaining setup steps do not look at it, so
    // setup completes, the ready line is written and the full teardown follows.
    if (call == "createProcessTap") keepRunning.store(0);
  };
  EXPECT_EQ(h.run(), 0);
  EXPECT_THAT(h.out.lines(),
              ElementsAre("{\"type\":\"ready\",\"sampleRate\":48000,\"channels\":2}"));
  EXPECT_THAT(h.err.lines(), ElementsAreArray(kAllSteps));
  EXPECT_THAT(
      h.platform.calls,
      ElementsAreArray(Calls(8, {"stop 3 4", "destroyIOProcID 3 4", "destroyAggregateDevice 3",
                                 "destroyProcessTap 2", "releaseQueue"})));
  // The flag is checked before the first frame and the first wait, so neither takes place.
  EXPECT_TRUE(h.loop.waits.empty());
}

TEST(PublishLoop, FirstFrameAtOnceThenEveryThirtiethOfASecondInShortSlices) {
  Harness h;
  const double stop = kStart + 1.0;
  h.stopAt(stop);
  ASSERT_EQ(h.run(), 0);

  // At exact spacing 30 frames fit, from 0 to 29/30 s. Whole 10 ms slices would stretch each gap
  // to 0.04 s and give only 25, so reaching 29 needs the last slice before a frame to be
  // shortened.
  ASSERT_GE(h.frameTimes.size(), 29u);
  EXPECT_DOUBLE_EQ(h.frameTimes[0], kStart);
  for (size_t i = 1; i < h.frameTimes.size(); ++i) {
    const double gap = h.frameTimes[i] - h.frameTimes[i - 1];
    EXPECT_GE(gap, 1.0 / 30 - 1e-9) << i;
    // A frame may be late by one slice of 10 ms, plus a little for rounding.
    EXPECT_LE(gap, 1.0 / 30 + 0.0101) << i;
  }
  EXPECT_LT(h.frameTimes.back(), stop);
  for (double wait : h.loop.waits) {
    // A wait of zero or less would leave the virtual clock where it is, and the loop would spin.
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 0.01 + 1e-12);
  }
  // The flag is looked at when the slice that saw the signal ends: no wait starts after it.
  EXPECT_LE(h.loop.now(), stop + 0.01);
  // The ready line accounts for the extra one; a frame written without a recorded time would break
  // the equality.
  EXPECT_EQ(h.out.lines().size(), h.frameTimes.size() + 1);
}

TEST(PublishLoop, LatePassesAreNotMadeUp) {
  Harness h;
  // One pass takes 0.2 s: one frame follows it, then the cadence restarts from that frame.
  h.loop.at(kStart + 0.005, [&h] { h.loop.advance(0.2); });
  h.stopAt(kStart + 0.35);
  ASSERT_EQ(h.run(), 0);
  ASSERT_GE(h.frameTimes.size(), 3u);
  for (size_t i = 1; i < h.frameTimes.size(); ++i) {
    EXPECT_GE(h.frameTimes[i] - h.frameTimes[i - 1], 1.0 / 30 - 1e-9) << i;
  }
  // The event fires at 100.005 within the first wait and adds 0.2, so that wait ends at 100.205,
  // well past the frame due at 100.033. One frame is written then, and the next comes at least
  // 1/30 s later, not in a burst for the ones that were missed.
  EXPECT_DOUBLE_EQ(h.frameTimes[1], kStart + 0.205);
}

TEST(PublishLoop, FramesReportTheLatestCycleDeliveredOnTheIOQueue) {
  Harness h;
  const float loud[] = {0.5f, -0.5f, 0.5f, -0.5f};
  // Only the first of the 25 samples is 0.5. The root mean square is sqrt(0.25 / 25) = 0.1, the
  // energy expected below, while loud would give 0.5.
  float quiet[25] = {0.5f};
  const AudioBuffer loudBuffer{2, sizeof loud, loud};
  const AudioBuffer quietBuffer{2, sizeof quiet, quiet};
  const AudioBufferList loudList{1, &loudBuffer};
  const AudioBufferList quietList{1, &quietBuffer};
  bool delivered = false;
  // Delivery happens inside a wait, after setup has started the device. The result is kept because
  // a refused delivery would otherwise show up only as wrong frame text.
  h.loop.at(kStart + 0.05, [&] { delivered = h.platform.deliver(&loudList); });
  // Frames fall near 0.033 and 0.067 s, so both deliveries land between two of them. No frame
  // shows loud alone, and buffers goes from 0 to 2.
  h.loop.at(kStart + 0.051, [&] { h.platform.deliver(&quietList); });
  h.stopAt(kStart + 0.15);
  ASSERT_EQ(h.run(), 0);
  ASSERT_TRUE(delivered);

  const auto lines = h.out.lines();
  const std::string before =
      "{\"type\":\"frame\",\"energy\":0.00000000,\"bands\":{\"low\":0.000000,\"mid\":0.000000,"
      "\"high\":0.000000},\"buffers\":0}";
  const std::string after =
      "{\"type\":\"frame\",\"energy\":0.10000000,\"bands\":{\"low\":0.280000,\"mid\":0.600000,"
      "\"high\":0.720000},\"buffers\":2}";
  ASSERT_EQ(lines.size(), h.frameTimes.size() + 1);
  for (size_t i = 0; i < h.frameTimes.size(); ++i) {
    EXPECT_EQ(lines[i + 1], h.frameTimes[i] < kStart + 0.05 ? before : after) << i;
  }
  // Without a frame after both deliveries, the loop above could pass on the silent text alone.
  EXPECT_GT(h.frameTimes.back(), kStart + 0.051);
}

}  // namespace
}  // namespace kavlo::sysaudio
