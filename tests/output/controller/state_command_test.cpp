// The "state" command: modes, deck configuration, fades, blackout, deadlines and settle callbacks.
#include <cmath>

#include "tests/output/controller/controller_fixture.h"

namespace kavlo::output::testing {
namespace {

using nlohmann::json;

// Runs state commands against a launched controller. stateCommand takes the crossfade, the
// transition in milliseconds, playing and, optionally, blackout. A command takes effect at once
// and also schedules a settle, a later work item that releases hidden decks and reports the
// "settled" decoder state; tests move the fake clock to reach it.
class StateCommandTest : public ControllerTest {
 protected:
  void SetUp() override { launch(); }

  // Applies command and returns the due times of pending work relative to now (the settles).
  std::vector<double> applyAndPendingDelays(const json& command) {
    controller->apply(command);
    std::vector<double> delays;
    // Settles of earlier commands stay queued when a new command arrives, so the list can hold
    // more than one entry.
    for (double due : fake.runLoop.pendingDueTimes())
      delays.push_back(due - fake.clock.nowSeconds());
    return delays;
  }
  // Deck A playing alone, settled, crossfade 0.
  void settleOnDeckA() {
    controller->apply(stateCommand(0, 0, true));
    // Enough only when the crossfade was already 0, because the settle is then due at once. After
    // a changed crossfade it comes 0.08 s later, so the loops below go back to deck A and wait
    // before their next row.
    fake.runLoop.runFor(0.01);
    ASSERT_TRUE(controller->deckA().hasCurrentItem());
    ASSERT_FALSE(controller->deckB().hasCurrentItem());
  }
  json decoderState(const std::string& phase, int count) {
    return {{"event", "decoder-state"}, {"phase", phase}, {"count", count}};
  }
  double secondsUntilDeadline() {
    // Dereferences the deadline without a check, so call it only while a transition runs. The
    // deadline is in nanoseconds of uptime.
    return static_cast<double>(*controller->transitionDeadline() - fake.clock.uptimeNanoseconds()) /
           1e9;
  }
};

TEST_F(StateCommandTest, WorkedExampleCrossfadeFromAToBOverTwoSeconds) {
  settleOnDeckA();
  const size_t before = events().size();
  const double start = fake.clock.nowSeconds();
  const std::vector<double> delays = applyAndPendingDelays(stateCommand(1, 2000, true));

  EXPECT_EQ(events().back(), decoderState("transition", 2));
  EXPECT_GT(playerA().rate(), 0);
  EXPECT_GT(playerB().rate(), 0);
  ASSERT_TRUE(layerA().animation(kOpacityAnimationKey));
  EXPECT_EQ(layerA().animation(kOpacityAnimationKey)->fromValue, 1);
  EXPECT_EQ(layerA().animation(kOpacityAnimationKey)->toValue, 0);
  EXPECT_EQ(layerA().animation(kOpacityAnimationKey)->durationSeconds, 2);
  ASSERT_TRUE(layerB().animation(kOpacityAnimationKey));
  EXPECT_EQ(layerB().animation(kOpacityAnimationKey)->fromValue, 0);
  EXPECT_EQ(layerB().animation(kOpacityAnimationKey)->toValue, 1);
  EXPECT_EQ(layerA().opacity(), 0) << "the model value is final at once";
  EXPECT_EQ(layerB().opacity(), 1);
  EXPECT_EQ(blackout().opacity(), 0);
  EXPECT_FALSE(blackout().hasAnimation(kOpacityAnimationKey));
  ASSERT_EQ(delays.size(), 1u);
  // The settle comes 0.08 s after the 2 s fade, while the deadline checked next is the end of the
  // fade itself.
  EXPECT_NEAR(delays[0], 2.08, 1e-9);
  EXPECT_NEAR(secondsUntilDeadline(), 2.0, 1e-9);

  // One millisecond before the settle, nothing has changed yet: both decks still count as
  // decoding.
  fake.runLoop.runUntil(start + 2.079);
  EXPECT_EQ(eventsNamed("decoder-state").back(), decoderState("transition", 2));
  fake.runLoop.runUntil(start + 2.08);
  // Each deck reports its transition statistics before the settled decoder state.
  EXPECT_EQ(eventNames(before),
            (std::vector<std::string>{"decoder-state", "cadence", "cadence", "decoder-state"}));
  const std::vector<json> cadence = eventsNamed("cadence");
  // Counts from launch on, so it also shows that settling on deck A reported no cadence; only
  // leaving the transition phase does.
  ASSERT_EQ(cadence.size(), 2u);
  EXPECT_EQ(cadence[0]["layer"], "A");
  EXPECT_EQ(cadence[1]["layer"], "B");
  for (const json& report : cadence) {
    EXPECT_EQ(report["phaseComplete"], true);
    EXPECT_EQ(report["decoderPhase"], "transition");
  }
  EXPECT_EQ(events().back(), decoderState("settled", 1));
  EXPECT_FALSE(controller->deckA().hasCurrentItem()) << "the hidden deck is released at the settle";
  EXPECT_FALSE(controller->deckA().wantsPlayback()) << "and not wanted playing";
  EXPECT_TRUE(controller->deckB().hasCurrentItem());
  EXPECT_GT(playerB().rate(), 0);
  EXPECT_EQ(controller->deckB().cadence().cadencePhase, "settled");
  EXPECT_FALSE(controller->transitionDeadline());
}

// The settle delay is the transition plus 0.08 s when the crossfade changed, and 0 when it did
// not: 10 ms gives 0.01 + 0.08 = 0.09. A deadline exists only in a transition, which needs
// playing, a changed crossfade and more than 10 ms. The count is the number of decks still in use:
// two while both show, one at either end.
TEST_F(StateCommandTest, ModeDeadlineAndSettleFollowTheCommand) {
  const struct {
    const char* name;
    json command;
    const char* phase;
    int count;
    bool deadline;
    double settleDelay;
    const char* settledPhase;  // what deck A's cadence phase becomes at the settle
  } cases[] = {
      {"transition, changed", stateCommand(0.5, 2000, true), "transition", 2, true, 2.08,
       "settled"},
      {"steady, changed (not playing)", stateCommand(0.5, 2000, false), "steady", 2, false, 2.08,
       "settled"},
      {"steady, changed (transition of 10 ms is none)", stateCommand(0.5, 10, true), "steady", 2,
       false, 0.09, "settled"},
      {"steady, not changed", stateCommand(0, 2000, true), "steady", 1, false, 0, "steady"},
      {"steady, change of 0.0005 counts as none", stateCommand(0.0005, 2000, true), "steady", 1,
       false, 0, "steady"},
      // The thresholds are strict: a change of exactly 0.001 is none and does not show deck B, and
      // a crossfade of 0.999 no longer shows deck A.
      {"steady, change of exactly 0.001", stateCommand(0.001, 2000, true), "steady", 1, false, 0,
       "steady"},
      // Deck A is named "settled", then released by the settle's configuration: it forgets it.
      {"steady, crossfade 0.999 shows deck B only", stateCommand(0.999, 0, true), "steady", 1,
       false, 0.08, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settleOnDeckA();
    const int64_t generation = controller->pauseGeneration();
    const std::vector<double> delays = applyAndPendingDelays(c.command);
    EXPECT_EQ(events().back(), decoderState(c.phase, c.count));
    EXPECT_EQ(controller->transitionDeadline().has_value(), c.deadline);
    // The generation goes up by one for each state command, even for one that changes nothing.
    EXPECT_EQ(controller->pauseGeneration(), generation + 1);
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_NEAR(delays[0], c.settleDelay, 1e-9);
    fake.runLoop.runFor(c.settleDelay);
    // At crossfade 0.5 both decks are visible for good, so the settle keeps two; in the other rows
    // one is left.
    EXPECT_EQ(events().back(), decoderState("settled", c.count == 2 ? 2 : 1));
    EXPECT_EQ(controller->deckA().cadence().cadencePhase, c.settledPhase);
    EXPECT_FALSE(controller->transitionDeadline());
    // Back to deck A alone for the next row.
    controller->apply(stateCommand(0, 0, true));
    // Going back changes the crossfade in most rows, so the wait must exceed 0.08 s for the settle
    // to run before the next row starts.
    fake.runLoop.runFor(0.1);
  }
}

// Numbers out of range are clamped, the crossfade to 0 to 1 and the transition to at most 8 s,
// while values of another type fall back to 0. Each row starts at crossfade 0, so a crossfade that
// ends up as 0 is no change and has no deadline, although its 1000 ms are valid.
TEST_F(StateCommandTest, KeysOutsideTheirRangeOrOfAnotherTypeTakeLimitsOrDefaults) {
  const struct {
    const char* name;
    json crossfade;
    json transitionMs;
    double expectedCrossfade;
    std::optional<double> expectedDeadlineSeconds;
  } cases[] = {
      {"crossfade above 1", 1.7, 1000, 1, 1.0},
      {"crossfade below 0", -0.3, 1000, 0, std::nullopt},
      {"crossfade as text", "0.5", 1000, 0, std::nullopt},
      {"crossfade as boolean", true, 1000, 0, std::nullopt},
      {"integer crossfade", 1, 500, 1, 0.5},
      {"transition over 8 s", 1, 20000, 1, 8.0},
      {"negative transition", 1, -500, 1, std::nullopt},
      {"transition as text", 1, "2000", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settleOnDeckA();
    // Starts from a well-formed command and replaces two keys, so the result depends on those
    // values alone.
    json command = stateCommand(0, 0, true);
    command["crossfade"] = c.crossfade;
    command["transitionMs"] = c.transitionMs;
    controller->apply(command);
    EXPECT_EQ(controller->crossfade(), c.expectedCrossfade);
    EXPECT_EQ(controller->transitionDeadline().has_value(), c.expectedDeadlineSeconds.has_value());
    if (c.expectedDeadlineSeconds) {
      EXPECT_NEAR(secondsUntilDeadline(), *c.expectedDeadlineSeconds, 1e-9);
    }
    // Longer than the longest possible settle, 8 + 0.08 s, so that no work is left over for the
    // next row.
    fake.runLoop.runFor(9);
    controller->apply(stateCommand(0, 0, true));
    fake.runLoop.runFor(9);
  }
}

// Crossfade 1 over 2000 ms would be a transition if playing counted as true. The steady phase
// shows that the number 1 was not taken for a boolean.
TEST_F(StateCommandTest, PlayingAndBlackoutAcceptOnlyBooleans) {
  settleOnDeckA();
  json command = stateCommand(1, 2000, true, true);
  command["playing"] = 1;
  command["blackout"] = "true";
  controller->apply(command);
  EXPECT_EQ(eventsNamed("decoder-state").back()["phase"], "steady") << "playing 1 is not true";
  EXPECT_EQ(blackout().opacity(), 0);
}

// A host may repeat its state while a fade runs. Issuing the fades again would restart them and
// stretch the transition, so a repeat leaves animations and deadline alone and plans its settle
// from the time left: 1.0 + 0.08 s.
TEST_F(StateCommandTest, SameCommandMidTransitionCarriesOnWithoutRestartingTheFades) {
  settleOnDeckA();
  controller->apply(stateCommand(1, 2000, true));
  fake.runLoop.runFor(1.0);
  const size_t animationsA = layerA().addedAnimations.size();
  const size_t animationsB = layerB().addedAnimations.size();
  const int removalsA = layerA().removeAnimationCalls;
  const size_t before = events().size();

  const std::vector<double> delays = applyAndPendingDelays(stateCommand(1, 2000, true));
  EXPECT_EQ(eventNames(before), (std::vector<std::string>{"decoder-state"}));
  EXPECT_EQ(events().back(), decoderState("transition", 2));
  EXPECT_EQ(layerA().addedAnimations.size(), animationsA);
  EXPECT_EQ(layerB().addedAnimations.size(), animationsB);
  EXPECT_EQ(layerA().removeAnimationCalls, removalsA);
  EXPECT_TRUE(layerA().hasAnimation(kOpacityAnimationKey)) << "the running fade goes on";
  EXPECT_NEAR(secondsUntilDeadline(), 1.0, 1e-9) << "the deadline is not moved";
  // The first command's settle (now stale) and this one's are both due 1.08 s from now.
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_NEAR(delays[0], 1.08, 1e-9);
  EXPECT_NEAR(delays[1], 1.08, 1e-9);

  fake.runLoop.runFor(1.08);
  // Both settles come due together. Events are counted from launch, so settling on deck A accounts
  // for one and only one of the two pending settles may add another.
  std::vector<json> settled;
  for (const json& event : eventsNamed("decoder-state")) {
    if (event["phase"] == "settled") settled.push_back(event);
  }
  EXPECT_EQ(settled.size(), 2u) << "one for the first command's steady start, one now";
  EXPECT_EQ(events().back(), decoderState("settled", 1));
}

// At 1.999 s there is 0.001 s left, so the new settle is due after 0.081 s, the same moment as the
// first one. At 2.0 s the fade is over and the crossfade is unchanged, so the command is steady
// and settles at once, while the first command's settle is still 0.08 s away.
TEST_F(StateCommandTest, ARepeatedCommandCarriesATransitionOnOnlyBeforeItsDeadline) {
  const struct {
    double secondsIn;
    const char* phase;
    int count;
    bool deadlineKept;
    double settleDelay;
  } cases[] = {
      {1.999, "transition", 2, true, 0.001 + 0.08},
      // The deadline is reached: no transition runs any more; steady keeps only deck B.
      {2.0, "steady", 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondsIn);
    settleOnDeckA();
    controller->apply(stateCommand(1, 2000, true));
    const int64_t deadline = *controller->transitionDeadline();
    fake.runLoop.runFor(c.secondsIn);
    ASSERT_EQ(controller->transitionDeadline(), deadline) << "the first settle has not run yet";
    controller->apply(stateCommand(1, 2000, true));
    EXPECT_EQ(events().back(), decoderState(c.phase, c.count));
    EXPECT_EQ(controller->transitionDeadline().has_value(), c.deadlineKept);
    const std::vector<double> due = fake.runLoop.pendingDueTimes();
    ASSERT_EQ(due.size(), 2u) << "the first command's settle (now stale) and this one's";
    EXPECT_NEAR(due.front() - fake.clock.nowSeconds(), c.settleDelay, 1e-6);
    fake.runLoop.runFor(c.settleDelay);
    EXPECT_EQ(events().back(), decoderState("settled", 1));
    controller->apply(stateCommand(0, 0, true));
    // Also lets the first command's stale settle pass, which in the second row is still queued.
    fake.runLoop.runFor(0.1);
  }
}

TEST_F(StateCommandTest, AnInterruptedTransitionIsReportedBeforeTheNewDecoderState) {
  settleOnDeckA();
  controller->apply(stateCommand(1, 2000, true));
  fake.runLoop.runFor(1.0);
  const size_t before = events().size();
  // Not playing: steady. Deck A, hidden by the crossfade, is released first and forgets its phase;
  // deck B leaves "transition" and reports it, before the command's decoder state.
  controller->apply(stateCommand(1, 2000, false));
  EXPECT_EQ(eventNames(before), (std::vector<std::string>{"cadence", "decoder-state"}));
  const json report = events()[before];
  EXPECT_EQ(report["layer"], "B");
  EXPECT_EQ(report["phaseComplete"], true);
  EXPECT_EQ(report["decoderPhase"], "transition");
  // The time runs from the start of the transition to the interrupting command, not to its planned
  // end at 2 s.
  EXPECT_EQ(report["elapsedSeconds"], 1.0);
  EXPECT_EQ(events().back(), decoderState("steady", 1));
  EXPECT_FALSE(controller->transitionDeadline());
}

// After the first command the model opacities are already final, 0 for deck A and 1 for deck B.
// Fading from those would make the picture jump, so the new fade starts from the presentation
// values. It gets its own full 2 s, not the second that was left.
TEST_F(StateCommandTest, NewCrossfadeMidTransitionStartsFromTheOpacitiesOnScreen) {
  settleOnDeckA();
  controller->apply(stateCommand(1, 2000, true));
  fake.runLoop.runFor(1.0);  // half way: the eased opacities are 0.5
  controller->apply(stateCommand(0, 2000, true));
  ASSERT_TRUE(layerA().animation(kOpacityAnimationKey));
  EXPECT_NEAR(layerA().animation(kOpacityAnimationKey)->fromValue, 0.5, 1e-4);
  EXPECT_EQ(layerA().animation(kOpacityAnimationKey)->toValue, 1);
  EXPECT_NEAR(layerB().animation(kOpacityAnimationKey)->fromValue, 0.5, 1e-4);
  EXPECT_EQ(layerB().animation(kOpacityAnimationKey)->toValue, 0);
  EXPECT_EQ(eventsNamed("decoder-state").back()["phase"], "transition");
  EXPECT_NEAR(secondsUntilDeadline(), 2.0, 1e-9);
  fake.runLoop.runFor(2.08);
  EXPECT_EQ(events().back(), decoderState("settled", 1));
  EXPECT_TRUE(controller->deckA().hasCurrentItem());
  EXPECT_FALSE(controller->deckB().hasCurrentItem());
}

// Without playing there is no transition phase to keep both decks alive, so deck A loses its item
// at once although its layer still fades for 2 s. The settle at 2.08 s then stops deck B too,
// since the command said not playing.
TEST_F(StateCommandTest, WithoutPlayingTheFadesRunButTheHiddenDeckIsReleasedAtOnce) {
  settleOnDeckA();
  controller->apply(stateCommand(1, 2000, false));
  EXPECT_EQ(events().back(), decoderState("steady", 1));
  EXPECT_FALSE(controller->deckA().hasCurrentItem());
  EXPECT_TRUE(controller->deckB().hasCurrentItem());
  EXPECT_TRUE(layerA().hasAnimation(kOpacityAnimationKey));
  EXPECT_TRUE(layerB().hasAnimation(kOpacityAnimationKey));
  // Counted before the settle, so that the increase below belongs to the settle and not to the
  // command.
  const int pausesB = playerB().pauseRequests;
  fake.runLoop.runFor(2.08);
  EXPECT_EQ(events().back(), decoderState("settled", 1));
  EXPECT_FALSE(controller->deckB().wantsPlayback());
  EXPECT_EQ(playerB().rate(), 0);
  EXPECT_GT(playerB().pauseRequests, pausesB);
}

TEST_F(StateCommandTest, WithoutLayersBothDecksAreReleasedAtOnce) {
  controller->apply(stateCommand(0.5, 0, true));
  fake.runLoop.runFor(0.08);
  ASSERT_EQ(events().back(), decoderState("settled", 2));
  // The crossfade stays at 0.5, where both decks would show, so the release comes from the missing
  // layer descriptions and not from the mix. The command also leaves out the transition and the
  // blackout.
  controller->apply({{"type", "state"}, {"crossfade", 0.5}, {"playing", true}});
  EXPECT_EQ(events().back(), decoderState("steady", 0));
  EXPECT_FALSE(controller->layerA());
  EXPECT_FALSE(controller->layerB());
  EXPECT_FALSE(controller->deckA().hasCurrentItem());
  EXPECT_FALSE(controller->deckB().hasCurrentItem());
}

// Unlike a repeat in mid-transition, a steady command always sets the fades again. That corrects a
// layer whose opacity has drifted: here it goes from 0.3 back to 1, after the old animation has
// been removed.
TEST_F(StateCommandTest, ASteadyCommandIssuesTheFadesEvenWhenNothingChanged) {
  settleOnDeckA();
  const size_t animations = layerA().addedAnimations.size();
  const int removals = layerA().removeAnimationCalls;
  layerA().setOpacity(0.3f);  // as if something else had moved it
  controller->apply(stateCommand(0, 500, false));
  EXPECT_EQ(layerA().removeAnimationCalls, removals + 1);
  ASSERT_EQ(layerA().addedAnimations.size(), animations + 1);
  EXPECT_NEAR(layerA().addedAnimations.back().second.fromValue, 0.3, 1e-6);
  EXPECT_EQ(layerA().opacity(), 1);
}

// The target is 1, since the command has crossfade 0. From 0.995 the change is 0.005 and is
// animated; from 0.9995 it is 0.0005 and is set directly. The time limit is strict: 11 ms
// animates, 10 ms does not.
TEST_F(StateCommandTest, AFadeIsAnimatedOnlyForAVisibleChangeOverMoreThanTenMilliseconds) {
  const struct {
    float opacityBefore;
    double transitionMs;
    bool animated;
  } cases[] = {
      {0.3f, 11, true},
      {0.3f, 10, false},  // 0.01 s shows at once
      {0.995f, 500, true},
      {0.9995f, 500, false},  // a difference of 0.0005 shows at once
  };
  settleOnDeckA();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.opacityBefore << " over " << c.transitionMs << " ms");
    fake.runLoop.runFor(1);  // no fade of an earlier row runs any more
    layerA().setOpacity(c.opacityBefore);
    const size_t animations = layerA().addedAnimations.size();
    controller->apply(stateCommand(0, c.transitionMs, false));  // steady: the fades are issued
    EXPECT_EQ(layerA().addedAnimations.size(), animations + (c.animated ? 1 : 0));
    EXPECT_EQ(layerA().hasAnimation(kOpacityAnimationKey), c.animated);
    // The model opacity is final either way; the animation only affects what is shown on the way
    // there.
    EXPECT_EQ(layerA().opacity(), 1);
  }
}

TEST_F(StateCommandTest, BlackoutCoversAtOnceOrFadesInOverAtMostAFifthOfTheTransition) {
  controller->apply(stateCommand(0, 0, true, true));
  EXPECT_EQ(blackout().opacity(), 1);
  EXPECT_FALSE(blackout().hasAnimation(kOpacityAnimationKey)) << "transition 0: at once";
  controller->apply(stateCommand(0, 0, true, false));
  EXPECT_EQ(blackout().opacity(), 0);

  // A transition of 2000 ms gives a blackout fade of 0.15 s, and one of 100 ms further down gives
  // 0.1 s: a long crossfade does not make the blackout slow, and a short one shortens it.
  controller->apply(stateCommand(0, 2000, true, true));
  ASSERT_TRUE(blackout().animation(kOpacityAnimationKey));
  EXPECT_EQ(blackout().animation(kOpacityAnimationKey)->durationSeconds, 0.15);
  EXPECT_EQ(blackout().animation(kOpacityAnimationKey)->fromValue, 0);
  EXPECT_EQ(blackout().animation(kOpacityAnimationKey)->toValue, 1);
  EXPECT_EQ(blackout().opacity(), 1);

  // Lets the fade to black finish, so that the next one starts from a fully covered picture.
  fake.runLoop.runFor(0.15);
  EXPECT_EQ(blackout().presentationOpacity(), 1.0f);
  controller->apply(stateCommand(0, 100, true, false));
  ASSERT_TRUE(blackout().animation(kOpacityAnimationKey));
  EXPECT_EQ(blackout().animation(kOpacityAnimationKey)->durationSeconds, 0.1);
  // Once its time is up the animation is gone, and the presentation falls back to the model value,
  // here 0.
  fake.runLoop.runFor(0.1);
  EXPECT_FALSE(blackout().hasAnimation(kOpacityAnimationKey));
  EXPECT_EQ(blackout().presentationOpacity(), 0.0f);
}

// A layer may have no presentation to read. The start then comes from the model opacity, which
// must be read before the command writes the final value: read afterwards, the fades would start
// at 0 and 1 instead of 1 and 0 and show no movement.
TEST_F(StateCommandTest, WithoutAPresentationTheFadeStartsFromTheModelOpacity) {
  settleOnDeckA();
  layerA().hasPresentation = false;
  layerB().hasPresentation = false;
  controller->apply(stateCommand(1, 2000, true));
  EXPECT_EQ(layerA().animation(kOpacityAnimationKey)->fromValue, 1);
  EXPECT_EQ(layerB().animation(kOpacityAnimationKey)->fromValue, 0);
}

// The second command has no transition but a changed crossfade, so its settle is due after 0.08 s,
// the first one's after 2.08 s. The run covers both, yet a single settled event appears, with two
// decks because crossfade 0.5 shows both. Had the older settle acted too, it would have added a
// second event.
TEST_F(StateCommandTest, OnlyTheLatestStateCommandsSettleActs) {
  settleOnDeckA();
  controller->apply(stateCommand(1, 2000, true));
  controller->apply(stateCommand(0.5, 0, false));
  const size_t before = events().size();
  fake.runLoop.runFor(2.08);
  std::vector<json> settled;
  for (size_t i = before; i < events().size(); ++i) settled.push_back(events()[i]);
  EXPECT_EQ(settled, (std::vector<json>{decoderState("settled", 2)}));
  EXPECT_EQ(playerA().rate(), 0) << "the later command said not playing";
}

}  // namespace
}  // namespace kavlo::output::testing
