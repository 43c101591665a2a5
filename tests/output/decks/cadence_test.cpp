/*
 * Pins down how a deck measures playback cadence and what its cadence reports contain. The first
 * tests call the contract check and the gap arithmetic directly. The sampling tests feed frames,
 * player times and host times to a deck through sampleFrame and read the counters in its
 * CadenceState. The report tests then close a window with emitStats or a change of phase and
 * inspect the JSON event. Counters belong to the current window and restart once it is reported,
 * so the order of sampling, advancing the clock and emitting decides the expected numbers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "output/decks/cadence_stats.h"
#include "output/decks/video_deck.h"
#include "tests/output/decks/deck_rig.h"

namespace kavlo::output::testing {
namespace {

// Sixty-four lowercase hexadecimal characters. The cases below spoil or stretch this value a
// little at a time.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The digest, the mode and a rate within range together make the contract verified; tests that
// want an unverified clip change one of them afterwards.
LayerSpec cfrSpec(double rate, double start = 0, double end = 30) {
  LayerSpec clip = specFor("/m/cfr.mp4", start, end);
  clip.sourceFrameRate = rate;
  clip.sourceFrameRateMode = "cfr";
  clip.proxySha256 = kDigest;
  return clip;
}

// A playing deck with the frame probe on; frames are offered and sampled one refresh at a time.
struct ProbeRig : DeckRig {
  // The clip is configured before playback is asked for, so the first refresh already finds a
  // playing deck with an item.
  explicit ProbeRig(const LayerSpec& clip) : DeckRig(/*frameProbe=*/true) {
    configure(clip);
    deck->setPlaying(true);
  }
  // The frame is offered before the deck samples, so this refresh can pick it up. The presentation
  // time is independent of the clock, which always moves by 1/60 s, so a test can choose frame
  // gaps freely.
  void refreshWithFrame(double pts) {
    output().offerFrame(pts);
    clock.advance(1.0 / 60);
    deck->sampleFrame(clock.nowSeconds());
  }
  const CadenceState& state() { return deck->cadence(); }
};

TEST(CadenceContractTest, VerifiedOnlyForCfrWithALowercaseOrNumericDigest) {
  struct Case {
    const char* name;
    std::string digest;
    std::string mode;
    double rate;
    bool verified;
  };
  // Each of these characters takes two bytes in UTF-8. Joined to 60 digest characters they give 64
  // characters but 68 bytes, and the case is expected to pass, so the length is counted in
  // characters.
  const std::string arabicIndicDigits = "\u0660\u0661\u0662\u0663";  // numeric, not ASCII
  // The rate must be above 0 and at most 60, with 60 itself allowed. The mode is compared exactly,
  // upper case included. The last case starts with a byte that can never occur in valid UTF-8.
  const Case cases[] = {
      {"valid", kDigest, "cfr", 30, true},
      {"rate at the limit", kDigest, "cfr", 60, true},
      {"tiny rate", kDigest, "cfr", 0.001, true},
      {"no rate", kDigest, "cfr", 0, false},
      {"rate above 60", kDigest, "cfr", 60.5, false},
      {"mode in upper case", kDigest, "CFR", 30, false},
      {"unverified mode", kDigest, "unverified", 30, false},
      {"uppercase hex", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", "cfr",
       30, false},
      {"63 characters", kDigest.substr(1), "cfr", 30, false},
      {"65 characters", kDigest + "0", "cfr", 30, false},
      {"letter beyond f", kDigest.substr(1) + "g", "cfr", 30, false},
      {"Unicode numerals count as numeric", arabicIndicDigits + kDigest.substr(4), "cfr", 30, true},
      {"fraction sign is numeric", "\u00bd" + kDigest.substr(1), "cfr", 30, true},
      {"malformed UTF-8", "\xff" + kDigest.substr(1), "cfr", 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerSpec clip = cfrSpec(c.rate);
    clip.proxySha256 = c.digest;
    clip.sourceFrameRateMode = c.mode;
    EXPECT_EQ(hasVerifiedCfrContract(clip), c.verified);
  }
  // With no layer there is nothing to verify, so the answer is plainly false.
  EXPECT_FALSE(hasVerifiedCfrContract(std::nullopt));
}

TEST(CadenceIntervalTest, IntervalsAreRoundedFramePeriods) {
  // The expected values follow from delta times rate, rounded to whole periods. For 0.1 s at 30
  // that is 3 periods: one interval recorded and 3 - 1 = 2 frames skipped. For 0.016 s it is 0.48,
  // which rounds to 0 and records nothing. The intervals column counts measured gaps, not periods,
  // so it never exceeds 1 for a single delta.
  struct Case {
    double delta;
    double rate;
    int64_t intervals;
    int64_t skipped;
  };
  const Case cases[] = {
      {1.0 / 30, 30, 1, 0}, {0.1, 30, 1, 2},      {0.05, 30, 1, 1},  // 1.5 periods round up
      {0.016, 30, 0, 0},    {1.0 / 60, 30, 1, 0},                    // half a period counts as one
      {0.25, 10, 1, 2},     {-0.1, 30, 0, 0},                        // 2.5 periods round up to 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    // The counters add up across calls, so each case needs a fresh state.
    CadenceState state;
    recordVideoOutputDelta(state, c.delta, c.rate);
    EXPECT_EQ(state.videoOutputFrameIntervalCount, c.intervals);
    EXPECT_EQ(state.videoOutputCfrFramesSkipped, c.skipped);
  }
}

TEST(CadenceSamplingTest, FrameGapsAtThirtyFramesPerSecond) {
  ProbeRig rig(cfrSpec(30));
  rig.refreshWithFrame(1.0);  // opens the measurement
  EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 0);
  EXPECT_EQ(rig.state().decodedFrameAvailabilityCount, 1);
  rig.refreshWithFrame(1.0 + 1.0 / 30);
  rig.refreshWithFrame(1.0 + 2.0 / 30);
  EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 2);
  EXPECT_EQ(rig.state().videoOutputCfrFramesSkipped, 0);
  // A gap of 0.1 s spans three periods at 30 frames per second: one more interval, with two frames
  // missing inside it.
  rig.refreshWithFrame(1.0 + 2.0 / 30 + 0.1);
  EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 3);
  EXPECT_EQ(rig.state().videoOutputCfrFramesSkipped, 2);
  rig.refreshWithFrame(1.0 + 2.0 / 30 + 0.1);  // the same frame again records nothing
  EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 3);
  // The repeated frame is still counted as available, which makes five; only the gap measurement
  // ignores it.
  EXPECT_EQ(rig.state().decodedFrameAvailabilityCount, 5);

  rig.clock.advance(1.0 / 60);
  rig.deck->sampleFrame(rig.clock.nowSeconds());  // no new frame at this refresh
  EXPECT_EQ(rig.state().decodedFrameAvailabilityCount, 5);
  // Five refreshes with a frame plus one without. Callbacks are counted whether or not a frame was
  // there.
  EXPECT_EQ(rig.state().displayCallbackCount, 6);
}

TEST(CadenceSamplingTest, LoopWrapAtTwentyFiveFramesPerSecond) {
  struct Case {
    double nextPts;
    int64_t skipped;
  };
  // The clip runs from 0 to 10 and a period lasts 0.04 s. From 9.96 to the end is 0.04 s; landing
  // on 0.08 adds 0.08 s, so the gap is 0.12 s, or three periods with two skipped. Landing on 0.0
  // leaves one period and nothing skipped.
  for (const Case c : {Case{0.08, 2}, Case{0.0, 0}}) {
    SCOPED_TRACE(c.nextPts);
    ProbeRig rig(cfrSpec(25, 0, 10));
    rig.refreshWithFrame(9.92);
    rig.refreshWithFrame(9.96);
    ASSERT_EQ(rig.state().videoOutputFrameIntervalCount, 1);
    rig.player().firePeriodicTimeObservers(9.998);  // the loop check seeks back
    // This flag is what lets the next backward step be measured as a wrap. Without it the step
    // would record nothing, as the next test shows.
    ASSERT_TRUE(rig.state().loopBoundaryPending);
    rig.refreshWithFrame(c.nextPts);
    EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 2);
    EXPECT_EQ(rig.state().videoOutputCfrFramesSkipped, c.skipped);
    // The first frame after the wrap uses up the flag, so a later backward step is not taken for
    // another loop.
    EXPECT_FALSE(rig.state().loopBoundaryPending);
    EXPECT_DOUBLE_EQ(rig.state().lastVideoOutputDisplayTime, c.nextPts);
  }
}

TEST(CadenceSamplingTest, BackwardStepWithoutALoopRecordsNothingAndTrackingGoesOn) {
  ProbeRig rig(cfrSpec(30));
  rig.refreshWithFrame(5.0);
  // The step from 5.0 to 3.0 is not measured, but 3.0 becomes the new reference. The next frame is
  // therefore one period away and counts as a normal interval.
  rig.refreshWithFrame(3.0);
  EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 0);
  rig.refreshWithFrame(3.0 + 1.0 / 30);
  EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 1);
  EXPECT_EQ(rig.state().videoOutputCfrFramesSkipped, 0);
}

TEST(CadenceSamplingTest, NonFiniteDisplayTimeRestartsTrackingWithoutAnInterval) {
  ProbeRig rig(cfrSpec(30));
  rig.refreshWithFrame(1.0);
  rig.refreshWithFrame(kInvalidTime);
  EXPECT_TRUE(std::isnan(rig.state().lastVideoOutputDisplayTime));
  // This frame only opens the measurement again. Had the reference at 1.0 survived, the 0.5 s gap
  // would have counted as 15 periods with 14 frames skipped.
  rig.refreshWithFrame(1.5);
  rig.refreshWithFrame(1.5 + 1.0 / 30);
  EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 1);
  // All four frames are available ones, including the one whose time is unknown.
  EXPECT_EQ(rig.state().decodedFrameAvailabilityCount, 4);
}

TEST(CadenceSamplingTest, UnverifiedContractCountsFramesButNoIntervals) {
  LayerSpec clip = cfrSpec(30);
  // A single uppercase letter is enough to make the contract unverified, while rate and mode stay
  // valid.
  clip.proxySha256[0] = 'A';
  ProbeRig rig(clip);
  rig.refreshWithFrame(1.0);
  rig.refreshWithFrame(1.1);
  EXPECT_EQ(rig.state().decodedFrameAvailabilityCount, 2);
  EXPECT_EQ(rig.state().videoOutputFrameIntervalCount, 0);
  // The display time is not even remembered without a verified contract, so no gap can be formed
  // later.
  EXPECT_TRUE(std::isnan(rig.state().lastVideoOutputDisplayTime));
  rig.player().firePeriodicTimeObservers(29.999);
  EXPECT_FALSE(rig.state().loopBoundaryPending);  // loop wraps are measured only when verified
}

TEST(CadenceSamplingTest, ProbeAskedWithTheRefreshHostTime) {
  ProbeRig rig(cfrSpec(30));
  // A host time far from the rig's clock shows that the probe is asked with the argument itself,
  // not with a time read from the clock.
  rig.deck->sampleFrame(1234.5);
  ASSERT_EQ(rig.output().askedHostTimes.size(), 1u);
  EXPECT_EQ(rig.output().askedHostTimes[0], 1234.5);

  // A frame is on offer here but copying it yields nothing. Availability is counted only for
  // frames that were really obtained.
  rig.output().copyReturnsNothing = true;
  rig.refreshWithFrame(2.0);
  EXPECT_EQ(rig.state().decodedFrameAvailabilityCount, 0);
}

TEST(CadenceSamplingTest, MediaAdvanceIsCappedAndSkipsBackwardAndUnknownSteps) {
  DeckRig rig;
  rig.configure(specFor("p"));
  rig.deck->setPlaying(true);
  FakePlayer& player = rig.player();
  // Sets player time and host time separately, so that the two can be made to disagree.
  auto sample = [&](double playerTime, double hostTime) {
    player.time = playerTime;
    rig.deck->sampleFrame(hostTime);
  };
  sample(1.0, 100.0);
  sample(2.0, 100.016);  // a 1 s jump in 16 ms
  // The player moved by 1 s while only 16 ms passed on the host, so just 0.02 s is credited. A
  // seek forward therefore cannot pass for smooth playback.
  EXPECT_NEAR(rig.deck->cadence().mediaTimeAdvance, 0.02, 1e-12);
  sample(2.01, 100.026);
  EXPECT_NEAR(rig.deck->cadence().mediaTimeAdvance, 0.03, 1e-12);
  sample(0.5, 100.036);  // loop seek back
  sample(kInvalidTime, 100.046);
  sample(0.52, 100.056);  // first finite sample after an unknown one adds nothing
  // None of the last three samples adds anything: 2.01 to 0.5 runs backwards, and the steps into
  // and out of the unknown time have no usable difference. From 0.52 to 0.53 the count resumes
  // with 0.01 s.
  EXPECT_NEAR(rig.deck->cadence().mediaTimeAdvance, 0.03, 1e-12);
  sample(0.53, 100.066);
  EXPECT_NEAR(rig.deck->cadence().mediaTimeAdvance, 0.04, 1e-12);
  sample(0.54, 100.0);  // host time went backwards
  EXPECT_NEAR(rig.deck->cadence().mediaTimeAdvance, 0.04, 1e-12);
  // Every one of the eight samples counts as a callback, even those that added no media time.
  EXPECT_EQ(rig.deck->cadence().displayCallbackCount, 8);
}

TEST(CadenceSamplingTest, PausedOrIdleDeckCountsNothingAndForgetsTracking) {
  ProbeRig rig(cfrSpec(30));
  rig.refreshWithFrame(1.0);
  rig.deck->setPlaying(false);
  rig.refreshWithFrame(1.0 + 1.0 / 30);
  // Only the refresh before the pause was counted.
  EXPECT_EQ(rig.state().displayCallbackCount, 1);
  // Both references are cleared while paused, so that the first sample after resuming is not
  // compared with one from before the pause.
  EXPECT_TRUE(std::isnan(rig.state().lastVideoOutputDisplayTime));
  EXPECT_TRUE(std::isnan(rig.state().lastSampledPlayerTime));

  DeckRig idle;
  // The player claims to run, but the deck was never configured. A rate alone is not enough for a
  // callback to count.
  idle.player().setRateForTest(1);
  idle.deck->sampleFrame(1.0);
  EXPECT_EQ(idle.deck->cadence().displayCallbackCount, 0);
}

// Reports --------------------------------------------------------------------------------------

TEST(CadenceReportTest, PeriodicWindowRules) {
  DeckRig rig;
  rig.configure(specFor("p"));
  rig.deck->setPlaying(true);
  rig.deck->setCadencePhase("steady");
  const double t0 = rig.clock.nowSeconds();
  rig.deck->sampleFrame(t0 + 0.5);

  // One second is less than the minimum window, so nothing is written and the callback already
  // counted stays in the window.
  rig.deck->emitStats(t0 + 1.0, false, kPeriodicMinimumWindowSeconds);
  EXPECT_TRUE(rig.sink.events.empty());
  rig.deck->sampleFrame(t0 + 3.5);
  rig.deck->emitStats(t0 + 4.0, false, kPeriodicMinimumWindowSeconds);
  ASSERT_EQ(rig.sink.events.size(), 1u);
  const nlohmann::json& e = rig.sink.events[0];
  EXPECT_EQ(e["elapsedSeconds"], 4.0);
  EXPECT_EQ(e["displayCallbacks"], 2);
  // Two callbacks in 4 s give 0.5 per second; the refused report at 1 s did not restart the
  // window.
  EXPECT_EQ(e["displayCallbackFps"], 0.5);
  EXPECT_EQ(e["decoderPhase"], "steady");
  EXPECT_EQ(e["phaseComplete"], false);
  EXPECT_EQ(rig.deck->cadence().displayCallbackCount, 0);
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, t0 + 4.0);
  // The new window starts at 4.0, but the last sample time stays at 3.5, so the next sample can
  // still be measured against it.
  EXPECT_DOUBLE_EQ(rig.deck->cadence().lastSampledWallTime, t0 + 3.5);  // carried over

  // The window is now 3.5 s, long enough for a periodic report, so the lack of callbacks is the
  // only reason for silence.
  rig.deck->emitStats(t0 + 7.5, false, kPeriodicMinimumWindowSeconds);  // no callback counted
  EXPECT_EQ(rig.sink.events.size(), 1u);
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, t0 + 4.0);  // nothing changed
}

TEST(CadenceReportTest, PhaseChanges) {
  DeckRig rig;
  rig.configure(specFor("p"));
  rig.deck->setCadencePhase("steady");
  rig.clock.advance(1);
  rig.item().postPlaybackStalled();
  rig.deck->setCadencePhase("transition");  // leaving steady reports nothing, restarts the window
  EXPECT_TRUE(rig.sink.events.empty());
  // The stall posted during the steady phase is thrown away with its window and must not show up
  // in the transition's report.
  EXPECT_EQ(rig.deck->cadence().stallCount, 0);
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, rig.clock.nowSeconds());
  rig.item().postPlaybackStalled();

  rig.clock.advance(1);
  rig.deck->setCadencePhase("transition");  // the same phase: nothing, no restart
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, rig.clock.nowSeconds() - 1);
  EXPECT_EQ(rig.deck->cadence().stallCount, 1);

  rig.clock.advance(1.08);
  rig.deck->setCadencePhase("settled");  // paused, no callbacks: still one report
  ASSERT_EQ(rig.sink.events.size(), 1u);
  const nlohmann::json& e = rig.sink.events[0];
  EXPECT_EQ(e["phaseComplete"], true);
  // The report describes the phase that has just ended, under its old name; the deck itself has
  // already moved on to "settled".
  EXPECT_EQ(e["decoderPhase"], "transition");
  EXPECT_EQ(e["displayCallbacks"], 0);
  // The window covers both waits since the transition began, 1 + 1.08 s, because naming the same
  // phase again did not restart it.
  EXPECT_EQ(e["elapsedSeconds"], 2.08);
  EXPECT_EQ(e["stalls"], 1);
  EXPECT_EQ(e["playing"], false);
  EXPECT_EQ(rig.deck->cadence().cadencePhase, "settled");
  EXPECT_EQ(rig.deck->cadence().stallCount, 0);
}

TEST(CadenceReportTest, ADeckWhosePlayerDoesNotPlayReportsTheTruthNotItsWish) {
  // The deck wants playback, but its item cannot play (its file could not be opened): the player
  // answers rate 0 although 1 was asked for.
  DeckRig rig;
  rig.configure(specFor("/m/unopenable.mp4"));
  rig.deck->setPlaying(true);
  rig.deck->setCadencePhase("transition");
  ASSERT_EQ(rig.player().playRequests.size(), 1u);
  // Set after the deck's own request, so the deck still wishes to play while the player says it
  // does not.
  rig.player().setRateForTest(0);
  const double t0 = rig.clock.nowSeconds();
  // Three seconds of refreshes at 60 per second. They must all be ignored, because the player's
  // actual rate decides what is counted.
  for (int i = 1; i <= 180; ++i) rig.deck->sampleFrame(t0 + i / 60.0);
  EXPECT_EQ(rig.deck->cadence().displayCallbackCount, 0);
  rig.clock.advance(3.1);
  rig.deck->emitStats(rig.clock.nowSeconds(), false, kPeriodicMinimumWindowSeconds);
  EXPECT_TRUE(rig.sink.events.empty());  // no periodic report of a deck that does not play
  // The end of a transition is reported even without callbacks, unlike a periodic window, so the
  // failure to play becomes visible here.
  rig.deck->setCadencePhase("settled");
  ASSERT_EQ(rig.sink.events.size(), 1u);
  EXPECT_EQ(rig.sink.events[0]["playing"], false);
  EXPECT_EQ(rig.sink.events[0]["displayCallbacks"], 0);
  EXPECT_EQ(rig.sink.events[0]["mediaTimeAdvanceSeconds"], 0);
}

TEST(CadenceReportTest, EmptyWindowIsNeverReported) {
  DeckRig rig;
  rig.deck->setCadencePhase("transition");
  rig.deck->setCadencePhase("settled");  // same host time: elapsed 0
  EXPECT_TRUE(rig.sink.events.empty());
  // An end time before the window's start gives a negative length. Even a completed phase with no
  // minimum must not report it, since the rates are divided by the elapsed time.
  rig.deck->emitStats(rig.clock.nowSeconds() - 1, true, 0);
  EXPECT_TRUE(rig.sink.events.empty());
}

TEST(CadenceReportTest, AccessLogBaseline) {
  DeckRig rig;
  rig.configure(specFor("p"));
  rig.deck->setPlaying(true);
  // Replaces the item's access log with the given dropped-frame totals, then runs one reportable
  // window: one callback, 3 s and an emit. The event is returned by value, so a later report
  // cannot disturb it.
  auto report = [&](std::vector<int64_t> dropped) {
    rig.item().accessLog.clear();
    for (int64_t d : dropped) rig.item().accessLog.push_back({d});
    rig.deck->sampleFrame(rig.clock.nowSeconds());
    rig.clock.advance(3);
    rig.deck->emitStats(rig.clock.nowSeconds(), false, kPeriodicMinimumWindowSeconds);
    return rig.sink.events.back();
  };
  nlohmann::json e = report({5});
  EXPECT_EQ(e["networkAccessLogDroppedFrames"], 5);
  EXPECT_EQ(e["networkAccessLogDroppedFramesMeasured"], true);
  // The log holds a running total, and the report gives the growth since the last one: 7 - 5 = 2.
  EXPECT_EQ(report({7})["networkAccessLogDroppedFrames"], 2);
  EXPECT_EQ(report({7, 1})["networkAccessLogDroppedFrames"], 0);  // a new event starts again
  EXPECT_EQ(rig.deck->cadence().lastNetworkAccessLogDroppedFrameCount, 1);
  // Only the last entry is compared, here with the baseline of 1 left by the previous report: 4 -
  // 1 = 3.
  EXPECT_EQ(report({7, 4})["networkAccessLogDroppedFrames"], 3);

  e = report({7, -1});  // unknown: not measured, baseline kept
  EXPECT_EQ(e["networkAccessLogDroppedFrames"], -1);
  EXPECT_EQ(e["networkAccessLogDroppedFramesMeasured"], false);
  EXPECT_EQ(rig.deck->cadence().lastNetworkAccessLogDroppedFrameCount, 4);
  e = report({});
  // An empty log is as unknown as a negative total, so it too yields -1 instead of a zero that
  // would look measured.
  EXPECT_EQ(e["networkAccessLogDroppedFrames"], -1);

  rig.configure(specFor("q"));  // a new item: the baseline starts from 0 again
  rig.deck->setPlaying(true);
  // All 5 are reported. Against the old item's baseline of 4 the result would have been 1.
  EXPECT_EQ(report({5})["networkAccessLogDroppedFrames"], 5);
}

TEST(CadenceReportTest, EventHasTwentyNineMembersOfTheRightTypes) {
  ProbeRig rig(cfrSpec(30));
  rig.refreshWithFrame(1.0);
  rig.refreshWithFrame(1.0 + 1.0 / 30);
  rig.player().time = 2.5;
  rig.clock.advance(3);
  rig.deck->emitStats(rig.clock.nowSeconds(), false, kPeriodicMinimumWindowSeconds);
  ASSERT_EQ(rig.sink.events.size(), 1u);
  const nlohmann::json& e = rig.sink.events[0];
  ASSERT_TRUE(e.is_object());
  // The four lists below hold 8 + 8 + 5 + 8 = 29 names, so every member has its type checked. A
  // member added to the event needs both a new total and a place in a list.
  EXPECT_EQ(e.size(), 29u);

  const char* integers[] = {"displayCallbacks",
                            "frames",
                            "decodedFramesAvailable",
                            "videoOutputFramesAvailable",
                            "stalls",
                            "networkAccessLogDroppedFrames",
                            "videoOutputPtsIntervalsMeasured",
                            "videoOutputCfrFramesSkipped"};
  // These are checked only as numbers, because some of them are written as an integer 0 when there
  // is no value, as later tests show.
  const char* numbers[] = {"currentTime",
                           "elapsedSeconds",
                           "displayCallbackFps",
                           "fps",
                           "decodedFrameAvailabilityFps",
                           "mediaTimeAdvanceSeconds",
                           "playbackProgressRatio",
                           "sourceFrameRate"};
  const char* booleans[] = {"phaseComplete", "playing", "frameProbeEnabled",
                            "networkAccessLogDroppedFramesMeasured",
                            "videoOutputPtsGapMeasurementValid"};
  const char* strings[] = {
      "event",       "layer",       "decoderPhase",        "fpsSemantics",
      "measurement", "proxySha256", "sourceFrameRateMode", "videoOutputPtsGapSemantics"};
  for (const char* k : integers) EXPECT_TRUE(e.at(k).is_number_integer()) << k;
  for (const char* k : numbers) EXPECT_TRUE(e.at(k).is_number()) << k;
  for (const char* k : booleans) EXPECT_TRUE(e.at(k).is_boolean()) << k;
  for (const char* k : strings) EXPECT_TRUE(e.at(k).is_string()) << k;

  EXPECT_EQ(e["event"], "cadence");
  EXPECT_EQ(e["layer"], "A");
  EXPECT_EQ(e["fpsSemantics"], "display-callback-cadence");
  EXPECT_EQ(e["measurement"], "display-link-with-test-video-output-pts-probe");
  EXPECT_EQ(e["playing"], true);
  EXPECT_EQ(e["currentTime"], 2.5);
  EXPECT_EQ(e["frames"], 2);
  EXPECT_EQ(e["decodedFramesAvailable"], 2);
  EXPECT_EQ(e["videoOutputFramesAvailable"], 2);
  // 3 s window opened at the play start, plus two refreshes of 1/60 s.
  EXPECT_EQ(e["elapsedSeconds"], 3.033);
  // The rate is computed from the unrounded window and rounded only at the end: 2 / 3.0333 gives
  // 0.659.
  EXPECT_EQ(e["fps"], std::round(2 / (3 + 2.0 / 60) * 1000) / 1000);
  EXPECT_EQ(e["decodedFrameAvailabilityFps"], 0.659);
  EXPECT_EQ(e["videoOutputPtsIntervalsMeasured"], 1);
  EXPECT_EQ(e["videoOutputCfrFramesSkipped"], 0);
  EXPECT_EQ(e["videoOutputPtsGapSemantics"], "cfr-source-pts-acquisition-gaps-at-display-link");
  EXPECT_EQ(e["videoOutputPtsGapMeasurementValid"], true);
  EXPECT_EQ(e["proxySha256"], kDigest);
  EXPECT_EQ(e["sourceFrameRate"], 30.0);
  EXPECT_EQ(e["sourceFrameRateMode"], "cfr");
  EXPECT_EQ(e["frameProbeEnabled"], true);
  // The fake item has no access log entries here, so the count is the "not measured" value.
  EXPECT_EQ(e["networkAccessLogDroppedFrames"], -1);
}

TEST(CadenceReportTest, ProbeOffSentinels) {
  DeckRig rig(/*frameProbe=*/false);
  rig.configure(cfrSpec(30));
  rig.deck->setPlaying(true);
  // The unknown player time must come out as an integer 0 at the end of this test, as JSON has no
  // way to write NaN.
  rig.player().time = kInvalidTime;
  rig.deck->sampleFrame(rig.clock.nowSeconds());
  rig.clock.advance(3);
  rig.deck->emitStats(rig.clock.nowSeconds(), false, kPeriodicMinimumWindowSeconds);
  ASSERT_EQ(rig.sink.events.size(), 1u);
  const nlohmann::json& e = rig.sink.events[0];
  for (const char* k :
       {"decodedFramesAvailable", "videoOutputFramesAvailable", "decodedFrameAvailabilityFps",
        "videoOutputPtsIntervalsMeasured", "videoOutputCfrFramesSkipped"}) {
    EXPECT_TRUE(e[k].is_number_integer()) << k;
    // With the probe off these are -1, so that a reader can tell "not measured" from a measured
    // zero. The contract itself is verified here and makes no difference.
    EXPECT_EQ(e[k], -1) << k;
  }
  EXPECT_EQ(e["videoOutputPtsGapSemantics"], "unavailable");
  EXPECT_EQ(e["videoOutputPtsGapMeasurementValid"], false);
  EXPECT_EQ(e["measurement"], "display-link-callback-cadence");
  EXPECT_EQ(e["frameProbeEnabled"], false);
  EXPECT_TRUE(e["currentTime"].is_number_integer());
  EXPECT_EQ(e["currentTime"], 0);
}

TEST(CadenceReportTest, UppercaseDigestWithTheProbeOnReportsZerosNotSentinels) {
  LayerSpec clip = cfrSpec(30);
  // Only the letters change; the digits stay as they are, and the digest keeps its length.
  for (char& c : clip.proxySha256) c = static_cast<char>(std::toupper(c));
  ProbeRig rig(clip);
  rig.refreshWithFrame(1.0);
  rig.refreshWithFrame(1.1);
  rig.clock.advance(3);
  rig.deck->emitStats(rig.clock.nowSeconds(), false, kPeriodicMinimumWindowSeconds);
  ASSERT_EQ(rig.sink.events.size(), 1u);
  const nlohmann::json& e = rig.sink.events[0];
  EXPECT_EQ(e["videoOutputPtsGapSemantics"], "unverified-played-proxy-cfr");
  // The probe did run, so the counts are true zeros. The 0.1 s step would have been an interval
  // with two skipped frames under a verified contract; the semantics text and the validity flag
  // tell the reader why it is missing.
  EXPECT_EQ(e["videoOutputPtsIntervalsMeasured"], 0);
  EXPECT_EQ(e["videoOutputCfrFramesSkipped"], 0);
  EXPECT_EQ(e["videoOutputPtsGapMeasurementValid"], false);
  EXPECT_EQ(e["decodedFramesAvailable"], 2);
}

TEST(CadenceReportTest, ValidityNeedsAMeasuredInterval) {
  ProbeRig rig(cfrSpec(30));
  rig.refreshWithFrame(1.0);  // only the opening frame
  rig.clock.advance(3);
  rig.deck->emitStats(rig.clock.nowSeconds(), false, kPeriodicMinimumWindowSeconds);
  ASSERT_EQ(rig.sink.events.size(), 1u);
  EXPECT_EQ(rig.sink.events[0]["videoOutputPtsGapSemantics"],
            "cfr-source-pts-acquisition-gaps-at-display-link");
  // The semantics text follows from the contract alone, while validity also asks for at least one
  // interval. One frame gives no gap to judge.
  EXPECT_EQ(rig.sink.events[0]["videoOutputPtsGapMeasurementValid"], false);
}

TEST(CadenceReportTest, ReportAfterAReleaseShowsTheLayerWithoutASpecification) {
  DeckRig rig(/*frameProbe=*/false, "B");
  rig.configure(cfrSpec(30));
  rig.deck->setPlaying(true);
  rig.deck->setCadencePhase("steady");
  rig.deck->sampleFrame(rig.clock.nowSeconds());
  // The release takes away the specification and the phase, but the open window keeps its start
  // and its one callback, so a report can still be written for the layer.
  rig.deck->releaseDecoder();
  rig.clock.advance(3);
  rig.deck->emitStats(rig.clock.nowSeconds(), false, kPeriodicMinimumWindowSeconds);
  ASSERT_EQ(rig.sink.events.size(), 1u);
  const nlohmann::json& e = rig.sink.events[0];
  EXPECT_EQ(e["layer"], "B");
  EXPECT_EQ(e["displayCallbacks"], 1);
  EXPECT_EQ(e["proxySha256"], "");
  EXPECT_TRUE(e["sourceFrameRate"].is_number_integer());
  // Without a specification the clip's members fall back to an empty digest, an integer 0 rate and
  // the mode "unverified"; none of the old clip's values may linger.
  EXPECT_EQ(e["sourceFrameRate"], 0);
  EXPECT_EQ(e["sourceFrameRateMode"], "unverified");
  EXPECT_EQ(e["decoderPhase"], "unknown");
  EXPECT_EQ(e["playing"], false);
  EXPECT_EQ(e["networkAccessLogDroppedFramesMeasured"], false);
}

TEST(CadenceReportTest, FractionsAreRoundedToThousandthsHalvesAwayFromZero) {
  // An exact half moves away from zero on both sides: 0.0125 becomes 0.013 and -0.0125 becomes
  // -0.013.
  EXPECT_EQ(roundToThousandths(0.0125), 0.013);
  EXPECT_EQ(roundToThousandths(1.0004), 1.0);
  EXPECT_EQ(roundToThousandths(-0.0125), -0.013);
  EXPECT_EQ(roundToThousandths(59.9996), 60.0);

  DeckRig rig;
  rig.configure(specFor("p"));
  rig.deck->setPlaying(true);
  FakePlayer& player = rig.player();
  const double t0 = rig.clock.nowSeconds();
  player.time = 0;
  rig.deck->sampleFrame(t0);
  player.time = 1.23456;
  // The player advances 1.23456 s in 1.5 s of host time, slower than real time, so the cap on
  // media advance does not interfere.
  rig.deck->sampleFrame(t0 + 1.5);
  rig.deck->emitStats(t0 + 3, false, kPeriodicMinimumWindowSeconds);
  const nlohmann::json& e = rig.sink.events.at(0);
  EXPECT_EQ(e["mediaTimeAdvanceSeconds"], 1.235);
  // The share of the 3 s window that was really played: 1.23456 / 3 = 0.41152, rounded to 0.412.
  EXPECT_EQ(e["playbackProgressRatio"], 0.412);
  EXPECT_EQ(e["displayCallbackFps"], 0.667);
  EXPECT_EQ(e["currentTime"], 1.23456);  // not rounded
}

}  // namespace
}  // namespace kavlo::output::testing
