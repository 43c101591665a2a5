// Construction, launch, the Escape key, termination and the process-wide switches.
#include <map>

#include "tests/output/controller/controller_fixture.h"

namespace kavlo::output::testing {
namespace {

using nlohmann::json;

// Each row gives all three variables the same value, so one expected result serves for three
// switches. Only the text "1" counts, without trimming or number parsing: "01" and "1 " stay off.
TEST(ProcessSwitches, OnlyTheExactTextOneTurnsASwitchOn) {
  const struct {
    // nullopt leaves the variable out, so the lookup returns a null pointer; an empty string is a
    // variable that is set but has no text. Both mean off.
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true},    {std::nullopt, false}, {"", false},   {"0", false},  {"true", false},
               {"yes", false}, {"01", false},         {" 1", false}, {"1 ", false}, {"11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    std::map<std::string, std::string> environment;
    if (c.value) {
      environment = {{"KAVLO_NATIVE_FRAME_PROBE", *c.value},
                     {"KAVLO_DISABLE_OUTPUT_CLOSE_SHORTCUTS", *c.value},
                     {"KAVLO_NATIVE_VISIBLE_PROOF", *c.value}};
    }
    // The returned pointer points into the environment map, which outlives the call to
    // readProcessSwitches.
    const ProcessSwitches switches = readProcessSwitches([&](const char* name) -> const char* {
      auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second.c_str();
    });
    EXPECT_EQ(switches.decodedFrameProbeEnabled, c.on);
    EXPECT_EQ(switches.outputCloseShortcutsDisabled, c.on);
    EXPECT_EQ(switches.visibleProofRaiseEnabled, c.on);
  }
}

// An earlier call in the same process may already have fixed the value, so the test compares with
// whatever the first call returned instead of expecting true. It then sets the variable to the
// opposite, which a second reading of the environment would pick up. The equal addresses show that
// one object is handed out.
TEST(ProcessSwitches, AreReadOnceAndKeptForTheProcess) {
  setenv("KAVLO_NATIVE_VISIBLE_PROOF", "1", 1);
  const bool first = processSwitches().visibleProofRaiseEnabled;
  setenv("KAVLO_NATIVE_VISIBLE_PROOF", first ? "0" : "1", 1);
  EXPECT_EQ(processSwitches().visibleProofRaiseEnabled, first);
  EXPECT_EQ(&processSwitches(), &processSwitches());
}

// The fakes list players and layers in creation order, so this order gives index 0 to deck A, 1 to
// deck B and 2 to the blackout layer. Construction alone opens no window and writes no event; both
// wait for launch.
TEST_F(ControllerTest, ConstructionMakesDeckAThenDeckBThenTheBlackoutLayer) {
  makeController();
  ASSERT_EQ(media.players.size(), 2u);
  ASSERT_EQ(fake.layerFactory.created.size(), 3u);
  EXPECT_EQ(&controller->deckA().player(), media.players[0].get());
  EXPECT_EQ(controller->deckA().key(), "A");
  EXPECT_EQ(controller->deckB().key(), "B");
  EXPECT_EQ(&controller->deckA().playerLayer(), fake.layerFactory.created[0]);
  EXPECT_EQ(&controller->deckB().playerLayer(), fake.layerFactory.created[1]);
  EXPECT_EQ(&controller->blackoutLayer(), fake.layerFactory.created[2]);
  EXPECT_EQ(controller->crossfade(), 0);
  EXPECT_EQ(controller->pauseGeneration(), 0);
  EXPECT_TRUE(fake.windowSystem.created.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(ControllerTest, LaunchOpensTheWindowStacksTheLayersAndEndsWithReady) {
  launch();
  ASSERT_EQ(fake.windowSystem.created.size(), 1u);
  FakeWindow& w = window();
  EXPECT_EQ(w.screen, fake.screens.list[0]);
  EXPECT_EQ(w.options.contentRect, (Rect{80, 90, 1280, 720}));
  EXPECT_EQ(w.options.title, "Kavlo Native Output");
  EXPECT_TRUE(w.options.borderless);
  EXPECT_FALSE(w.options.hasShadow);
  EXPECT_FALSE(w.options.movable);
  EXPECT_EQ(w.options.level, 0);
  EXPECT_EQ(w.options.backgroundColor, Color::black());
  EXPECT_EQ(w.content.backgroundColor, Color::black());

  // Order matters: later sublayers lie above earlier ones, so deck B covers deck A as its opacity
  // rises, and the blackout layer can cover both.
  ASSERT_EQ(w.content.sublayers, (std::vector<FakeLayer*>{&layerA(), &layerB(), &blackout()}));
  for (FakeLayer* layer : w.content.sublayers) {
    EXPECT_EQ(layer->frame(), (Rect{0, 0, 1280, 720}));
    EXPECT_EQ(layer->autoresizingMask, 18u);
  }
  // These opacities match crossfade 0: deck A shows, deck B and the blackout are transparent.
  EXPECT_EQ(layerA().opacity(), 1);
  EXPECT_EQ(layerB().opacity(), 0);
  EXPECT_EQ(blackout().opacity(), 0);
  EXPECT_EQ(blackout().backgroundColor, Color::black());

  EXPECT_EQ(w.keyAndFrontOrders, 1);
  EXPECT_EQ(fake.application.activations, 1);
  EXPECT_EQ(w.keyHandler, controller->window());
  ASSERT_EQ(w.displayLinks.size(), 1u);
  ASSERT_TRUE(w.displayLinks[0]->preferredRange);
  EXPECT_EQ(w.displayLinks[0]->preferredRange->minimum, 30);
  EXPECT_EQ(w.displayLinks[0]->preferredRange->maximum, 60);
  EXPECT_EQ(w.displayLinks[0]->preferredRange->preferred, 60);
  // The window supplied a display link, so no fallback sampling timer is made and the run loop
  // holds a single timer.
  EXPECT_EQ(controller->fallbackSampleTimer(), nullptr);
  ASSERT_EQ(fake.runLoop.timers().size(), 1u);
  EXPECT_EQ(fake.runLoop.timers()[0]->intervalSeconds, 3.0);

  EXPECT_EQ(events(),
            (std::vector<json>{
                {{"event", "ready"}, {"displayId", 1}, {"width", 1280}, {"height", 720}}}));
  EXPECT_EQ(fake.application.terminateRequests, 0);
}

TEST_F(ControllerTest, ReadyReportsTheScreenActuallyUsedAndTruncatedSize) {
  // The second screen has no number, so the display id 1 reported below can only come from the
  // main screen.
  Screen second = testScreen(2, {1440, 0, 1024, 625});
  second.number.reset();
  fake.screens.list = {testScreen(1, {0, 0, 1440, 925}), second};
  fake.screens.main = fake.screens.list[0];
  // Two screens: the whole frame; an unusable number: the main screen.
  launch({"helper", "--display-id", "12a"});
  EXPECT_EQ(window().options.contentRect, fake.screens.list[0].frame);
  EXPECT_EQ(events().back(),
            (json{{"event", "ready"}, {"displayId", 1}, {"width", 1440}, {"height", 925}}));
}

// The reported width is cut, not rounded up: a height of 520 at sixteen by nine gives 924.44, sent
// as 924. A missing number becomes 0 in the event rather than leaving the key out.
TEST_F(ControllerTest, AScreenWithoutNumberIsReportedAsDisplayZero) {
  fake.screens.list = {testScreen(1, {0, 0, 1024, 625})};
  fake.screens.list[0].number.reset();
  fake.screens.main = fake.screens.list[0];
  launch();
  EXPECT_EQ(events().back(),
            (json{{"event", "ready"}, {"displayId", 0}, {"width", 924}, {"height", 520}}));
}

TEST_F(ControllerTest, NoScreenReportsTheErrorAndTerminatesWithoutAWindow) {
  fake.screens.list.clear();
  fake.screens.main.reset();
  // This line is waiting before launch. Had a reader been started, it would have posted a work
  // item, which the post count below rules out.
  input->pushLine("{\"type\":\"raise\"}");
  launch();
  EXPECT_EQ(events(),
            (std::vector<json>{{{"event", "error"}, {"message", "No display is available."}}}));
  EXPECT_EQ(fake.application.terminateRequests, 1);
  EXPECT_TRUE(fake.windowSystem.created.empty());
  EXPECT_EQ(fake.runLoop.postCount(), 0u) << "no command reader was started";
  EXPECT_TRUE(fake.runLoop.timers().empty());
}

// Ready tells the host that a window exists, so a failed creation must send an error in its place
// and ask for termination. The wording is left open; it only must not be empty.
TEST_F(ControllerTest, AWindowThatCannotBeCreatedIsReportedNotHiddenBehindReady) {
  fake.windowSystem.failCreation = true;
  launch();
  ASSERT_EQ(eventNames(), (std::vector<std::string>{"error"}));
  EXPECT_FALSE(events()[0]["message"].get<std::string>().empty());
  EXPECT_EQ(fake.application.terminateRequests, 1);
}

// The raise-rejected answers serve as receipts: each carries the requestId of its command, so
// their order shows the order of application. The array between them is answered with an error by
// the reader and never posted, which is why two posts are awaited for three lines.
TEST_F(ControllerTest, CommandsReadBeforeLaunchEndsAreAppliedAfterReadyInOrder) {
  input->pushLine("{\"type\":\"raise\",\"requestId\":1}");
  input->pushLine("[\"not\",\"an\",\"object\"]");
  input->pushLine("{\"type\":\"raise\",\"requestId\":2}");
  launch();
  ASSERT_TRUE(fake.runLoop.waitForPostCount(2, 10));
  fake.runLoop.runDueWork();
  std::vector<json> all = events();
  std::vector<json> answers;
  for (const json& event : all) {
    if (event["event"] == "raise-rejected") answers.push_back(event["requestId"]);
  }
  EXPECT_EQ(answers, (std::vector<json>{1, 2}));
  EXPECT_EQ(eventsNamed("error").size(), 1u);
  const auto ready =
      std::find_if(all.begin(), all.end(), [](const json& e) { return e["event"] == "ready"; });
  const auto firstAnswer = std::find_if(
      all.begin(), all.end(), [](const json& e) { return e["event"] == "raise-rejected"; });
  // Both iterators point into the one copy held in all. If ready were missing, its iterator would
  // be the end and the comparison would fail.
  EXPECT_LT(ready, firstAnswer);
}

// The work item is already queued when the controller is destroyed, so running it must neither
// reach the controller nor write an answer. With a live controller the same raise gets a
// raise-rejected, as in the test above.
TEST_F(ControllerTest, CommandsStillQueuedWhenTheControllerIsGoneAreDropped) {
  launch();
  input->pushLine("{\"type\":\"raise\",\"requestId\":1}");
  input->close();
  ASSERT_TRUE(fake.runLoop.waitForPostCount(1, 10));
  controller.reset();
  fake.runLoop.runDueWork();
  EXPECT_TRUE(eventsNamed("raise-rejected").empty());
}

TEST_F(ControllerTest, EscapeWritesOneCloseRequestAndTerminates) {
  launch();
  // Gives deck A an item, so that the last check can show that termination released it.
  controller->apply(stateCommand(0, 0, true));
  fake.runLoop.runDueWork();
  const size_t before = events().size();
  EXPECT_FALSE(window().pressKey(kKeyCodeOtherBase + 41)) << "other keys go to the window";
  EXPECT_EQ(events().size(), before);
  // The result true means the key was consumed. The request is written before the process ends, so
  // the host learns that the user asked for it.
  EXPECT_TRUE(window().pressKey(kKeyCodeEscape));
  EXPECT_EQ(eventNames(before), (std::vector<std::string>{"close-request"}));
  EXPECT_EQ(fake.application.terminateRequests, 1);
  EXPECT_EQ(eventsNamed("ready").size(), 1u);
  EXPECT_FALSE(controller->deckA().hasCurrentItem());
}

TEST_F(ControllerTest, EscapeDoesNothingWhenCloseShortcutsAreDisabled) {
  switches.outputCloseShortcutsDisabled = true;
  launch();
  const size_t before = events().size();
  // With the shortcut off, Escape is not swallowed either: false hands it on like a key without a
  // meaning here.
  EXPECT_FALSE(window().pressKey(kKeyCodeEscape));
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(fake.application.terminateRequests, 0);
}

TEST_F(ControllerTest, TerminationStopsSamplingAndStopsAndReleasesBothDecksSilently) {
  launch();
  // Crossfade 0.5 keeps both decks visible, so both still hold an item after the settle and
  // termination has two decks to clean up.
  controller->apply(stateCommand(0.5, 0, true));
  fake.runLoop.runFor(0.08);  // the settle of a changed crossfade
  ASSERT_TRUE(controller->deckA().hasCurrentItem());
  ASSERT_TRUE(controller->deckB().hasCurrentItem());
  ASSERT_GT(playerA().rate(), 0);
  const size_t before = events().size();
  const int pausesA = playerA().pauseRequests;

  // The run loop is not run again after this, so what is checked below must have happened by the
  // time apply returns: the display link and timer are invalid, and both decks are paused and
  // empty.
  controller->apply({{"type", "close"}});
  EXPECT_EQ(fake.application.terminateRequests, 1);
  EXPECT_FALSE(controller->displayLink()->isValid());
  EXPECT_FALSE(controller->statsTimer()->isValid());
  for (VideoDeck* deck : {&controller->deckA(), &controller->deckB()}) {
    EXPECT_FALSE(deck->hasCurrentItem());
    EXPECT_FALSE(deck->wantsPlayback());
    EXPECT_FALSE(deck->currentSpec());
  }
  EXPECT_GE(playerA().pauseRequests, pausesA + 1);
  EXPECT_EQ(playerA().rate(), 0);
  EXPECT_EQ(events().size(), before) << "nothing is written at termination";
}

}  // namespace
}  // namespace kavlo::output::testing
