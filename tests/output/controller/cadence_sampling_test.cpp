// Display-link sampling, the fallback sampling timer and the statistics timer.
#include "tests/output/controller/controller_fixture.h"

namespace kavlo::output::testing {
namespace {

using nlohmann::json;

// Players that note in one shared log when a deck's sampling asks for their rate.
class OrderLoggingPlayer : public FakePlayer {
 public:
  OrderLoggingPlayer(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  // Can append although the method is const, because constness does not extend to the object a
  // reference member refers to.
  double rate() const override {
    log_.push_back(name_);
    return FakePlayer::rate();
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

class OrderLoggingMedia : public FakeMediaFactory {
 public:
  std::shared_ptr<Player> makePlayer() override {
    // The name is chosen before the player is added to the list: the first player made is "A" and
    // any later one "B". This relies on the controller creating deck A's player first.
    auto player = std::make_shared<OrderLoggingPlayer>(players.empty() ? "A" : "B", log);
    players.push_back(player);
    return player;
  }
  std::vector<std::string> log;
};

class CadenceSamplingTest : public ControllerTest {
 protected:
  // Both decks loaded and playing, in a transition that outlasts the tests.
  void playBoth() {
    // 8000 ms is longer than the 6 s that the longest of these tests advances the clock after this
    // call, so the decoder phase stays "transition" throughout.
    controller->apply(stateCommand(0.5, 8000, true));
    playerA().time = 1.0;
    playerB().time = 2.0;
  }
};

TEST_F(CadenceSamplingTest, EachRefreshSamplesDeckAThenDeckBAtTheTargetTimestamp) {
  OrderLoggingMedia logging;
  ControllerServices services;
  services.platform = fake.platform();
  services.media = &logging;
  services.events = channel;
  services.input = input;
  services.arguments = {"helper"};
  // Built by hand instead of through makeController, which would pass the fixture's own media and
  // not the logging one.
  controller = std::make_unique<NativeOutputController>(std::move(services));
  fake.application.setDelegate(controller.get());
  fake.application.run();
  controller->apply(stateCommand(0.5, 4000, true));

  FakeDisplayLink& link = *window().displayLinks.at(0);
  // Drops any rate requests made during launch and the state command, so that the log holds just
  // those caused by the tick.
  logging.log.clear();
  // The given target time differs from the fake clock's own reading, so finding it in
  // lastSampledWallTime shows that the decks use the link's timestamp.
  link.tick(1001.25);
  EXPECT_EQ(logging.log, (std::vector<std::string>{"A", "B"}));
  for (VideoDeck* deck : {&controller->deckA(), &controller->deckB()}) {
    EXPECT_EQ(deck->cadence().displayCallbackCount, 1);
    EXPECT_EQ(deck->cadence().lastSampledWallTime, 1001.25);
  }
}

TEST_F(CadenceSamplingTest, StatisticsTickReportsDeckAThenDeckBEveryThreeSeconds) {
  launch();
  playBoth();
  const double start = fake.clock.nowSeconds();
  FakeDisplayLink& link = *window().displayLinks.at(0);
  fake.runLoop.runUntil(start + 1.0);
  link.tick(start + 1.0);
  // Counted after the refresh, so the comparison at 2.999 s shows that neither the refresh nor the
  // time up to the tick produced an event.
  const size_t before = events().size();
  // The timer was started at launch, at start: the first tick falls at start + 3.
  fake.runLoop.runUntil(start + 2.999);
  EXPECT_EQ(events().size(), before);
  fake.runLoop.runUntil(start + 3.0);
  const std::vector<json> cadence = eventsNamed("cadence");
  ASSERT_EQ(cadence.size(), 2u);
  EXPECT_EQ(cadence[0]["layer"], "A");
  EXPECT_EQ(cadence[1]["layer"], "B");
  for (const json& report : cadence) {
    EXPECT_EQ(report["phaseComplete"], false);
    EXPECT_EQ(report["decoderPhase"], "transition");
    // Both windows began at start, when the state command was applied, and the timer fires at
    // start + 3. The single manual tick accounts for the one display callback.
    EXPECT_EQ(report["elapsedSeconds"], 3.0);
    EXPECT_EQ(report["displayCallbacks"], 1);
  }
  // No refresh reached the decks since: the next tick reports nothing.
  fake.runLoop.runUntil(start + 6.0);
  EXPECT_EQ(eventsNamed("cadence").size(), 2u);
}

TEST_F(CadenceSamplingTest, AWindowRestartedOneSecondBeforeTheTickIsReportedAtTheNextTick) {
  launch();
  const double start = fake.clock.nowSeconds();
  controller->apply(stateCommand(0, 0, true));
  fake.runLoop.runUntil(start + 2.0);
  // The phase change restarts both decks' windows one second before the timer fires at start + 3.
  controller->apply(stateCommand(1, 6000, true));
  FakeDisplayLink& link = *window().displayLinks.at(0);
  // One refresh is needed inside the new window, because a window without display callbacks is not
  // reported at all.
  link.tick(start + 2.5);
  fake.runLoop.runUntil(start + 3.0);
  EXPECT_TRUE(eventsNamed("cadence").empty()) << "elapsed 1.0 is under the 2.8 minimum";
  fake.runLoop.runUntil(start + 6.0);
  // The window skipped at start + 3 is neither discarded nor restarted. It began at start + 2, so
  // at start + 6 it has run for 4.0 s, and the refresh at start + 2.5 still counts.
  const std::vector<json> cadence = eventsNamed("cadence");
  ASSERT_EQ(cadence.size(), 2u);
  EXPECT_EQ(cadence[0]["elapsedSeconds"], 4.0);
  EXPECT_EQ(cadence[1]["elapsedSeconds"], 4.0);
}

TEST_F(CadenceSamplingTest, AWindowJustUnderThreeSecondsLongIsReportedAtTheTick) {
  launch();
  const double start = fake.clock.nowSeconds();
  // The statistics timer has been running since launch, so a window opened 0.15 s later is 3.0 -
  // 0.15 = 2.85 s long at the first tick.
  fake.runLoop.runUntil(start + 0.15);
  playBoth();  // the transition phase starts both decks' windows 2.85 s before the tick
  window().displayLinks.at(0)->tick(start + 1.0);
  fake.runLoop.runUntil(start + 3.0);
  const std::vector<json> cadence = eventsNamed("cadence");
  ASSERT_EQ(cadence.size(), 2u) << "2.85 s reaches the 2.8 s minimum";
  EXPECT_EQ(cadence[0]["elapsedSeconds"], 2.85);
  EXPECT_EQ(cadence[1]["elapsedSeconds"], 2.85);
}

TEST_F(CadenceSamplingTest, WithoutAWindowTheFallbackTimerSamplesAtTheHostClock) {
  // The application is not run, so no window exists that could supply a display link, and sampling
  // has to be started by hand.
  makeController();
  controller->apply(stateCommand(0.5, 4000, true));
  controller->startCadenceSampling();
  EXPECT_EQ(controller->displayLink(), nullptr);
  ASSERT_NE(controller->fallbackSampleTimer(), nullptr);
  ASSERT_EQ(fake.runLoop.timers().size(), 2u);
  // The first timer in the run loop is the sampling one, at sixty samples a second; the list holds
  // two in all.
  EXPECT_EQ(fake.runLoop.timers()[0]->intervalSeconds, 1.0 / 60.0);
  const double start = fake.clock.nowSeconds();
  fake.runLoop.runUntil(start + 1.0 / 60.0);
  for (VideoDeck* deck : {&controller->deckA(), &controller->deckB()}) {
    EXPECT_EQ(deck->cadence().displayCallbackCount, 1);
    EXPECT_EQ(deck->cadence().lastSampledWallTime, start + 1.0 / 60.0);
  }
  fake.runLoop.runUntil(start + 0.5);
  // Half a second at 60 samples a second gives 30, including the one already checked above.
  EXPECT_EQ(controller->deckA().cadence().displayCallbackCount, 30);
}

TEST_F(CadenceSamplingTest, AfterTerminationNothingIsSampledOrReported) {
  launch();
  playBoth();
  FakeDisplayLink& link = *window().displayLinks.at(0);
  link.tick(fake.clock.nowSeconds());
  // Sets the baseline: sampling did work before termination, so an unchanged count afterwards
  // means that it stopped.
  ASSERT_EQ(controller->deckA().cadence().displayCallbackCount, 1);
  fake.application.terminate();
  EXPECT_FALSE(link.isValid());
  EXPECT_FALSE(fake.runLoop.timers()[0]->valid);
  const size_t before = events().size();
  // Ticks the invalidated link on purpose, as a late refresh would, to show that it no longer
  // reaches the decks.
  link.tick(fake.clock.nowSeconds() + 0.016);
  // Ten seconds would cover three ticks of the three-second statistics timer if it were still
  // running.
  fake.runLoop.runFor(10);
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(controller->deckA().cadence().displayCallbackCount, 1)
      << "kept for a report, not grown";
}

}  // namespace
}  // namespace kavlo::output::testing
