// "raise", "prepare", "close" and commands that are not commands.
#include "tests/output/controller/controller_fixture.h"

namespace kavlo::output::testing {
namespace {

using nlohmann::json;

// Sends single commands straight to the controller and checks the answer event together with the
// effect on the fake window, application or media. Raise depends on a process switch and on a
// window being there, prepare answers with the path it understood, and close asks the application
// to terminate without writing anything. Input that is no known command must leave events, state
// and pending work as they were. Tests that need a window call launch first, and switches have to
// be set before that, because the controller gets its copy when it is made.
TEST_F(ControllerTest, RaiseIsRejectedWhileTheVisibleProofSwitchIsOff) {
  launch();
  controller->apply({{"type", "raise"}, {"requestId", 7}});
  controller->apply({{"type", "raise"}});
  controller->apply({{"type", "raise"}, {"requestId", {{"nested", "value"}}}});
  EXPECT_EQ(
      eventsNamed("raise-rejected"),
      (std::vector<json>{{{"event", "raise-rejected"}, {"requestId", 7}},
                         {{"event", "raise-rejected"}, {"requestId", nullptr}},
                         {{"event", "raise-rejected"}, {"requestId", {{"nested", "value"}}}}}));
  EXPECT_EQ(window().frontRegardlessOrders, 0);
}

TEST_F(ControllerTest, RaiseWithTheSwitchOnBringsTheWindowToTheFrontAndAnswers) {
  switches.visibleProofRaiseEnabled = true;
  launch();
  // Taken after launch, since launching may activate the application itself; only the increase of
  // one belongs to the raise command.
  const int activations = fake.application.activations;
  controller->apply({{"type", "raise"}, {"requestId", "r-1"}});
  EXPECT_EQ(window().frontRegardlessOrders, 1);
  EXPECT_EQ(fake.application.activations, activations + 1);
  // JSON objects compare by content, so the order of the keys here does not matter, but an extra
  // or missing field fails the test.
  EXPECT_EQ(events().back(), (json{{"event", "raised"},
                                   {"ownerPid", 4242},
                                   {"requestId", "r-1"},
                                   {"windowName", "Kavlo Native Output"},
                                   {"windowNumber", window().windowNumber()}}));
}

TEST_F(ControllerTest, RaiseWithoutAWindowIsRejectedEvenWithTheSwitchOn) {
  switches.visibleProofRaiseEnabled = true;
  // The controller is made but the application is not run, so there is no window to raise. The
  // full event list is compared, which also shows that making the controller writes no event.
  makeController();
  controller->apply({{"type", "raise"}, {"requestId", 3}});
  EXPECT_EQ(events(), (std::vector<json>{{{"event", "raise-rejected"}, {"requestId", 3}}}));
}

TEST_F(ControllerTest, CommandsWithoutAKnownTypeDoNothing) {
  launch();
  const size_t before = events().size();
  // Covers a missing type, wrong letter case, types that are a number, null or an array, and a
  // field name used as a type. Some entries also carry a valid crossfade, which must not be
  // applied without the exact type "state".
  for (const json& command :
       {json::object(), json{{"type", "State"}, {"crossfade", 1}}, json{{"type", 5}},
        json{{"type", nullptr}}, json{{"crossfade", 1}}, json{{"type", "CLOSE"}},
        json{{"type", "blackout"}}, json{{"type", {"state"}}}}) {
    SCOPED_TRACE(command.dump());
    controller->apply(command);
  }
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(controller->pauseGeneration(), 0);
  EXPECT_EQ(controller->crossfade(), 0);
  EXPECT_EQ(fake.application.terminateRequests, 0);
  EXPECT_TRUE(fake.runLoop.pendingDueTimes().empty());
}

TEST_F(ControllerTest, CloseTerminatesWithoutAnAnswer) {
  launch();
  const size_t before = events().size();
  controller->apply({{"type", "close"}, {"extra", true}});
  EXPECT_EQ(fake.application.terminateRequests, 1);
  EXPECT_EQ(events().size(), before);
}

TEST_F(ControllerTest, PrepareHandsItsPathToTheAssetPreparation) {
  launch();
  // A missing path and a path that is not a string are both treated as empty: each command is
  // still answered, but no asset is created.
  controller->apply({{"type", "prepare"}});
  controller->apply({{"type", "prepare"}, {"path", 12}});
  EXPECT_EQ(eventsNamed("prepared"), (std::vector<json>{{{"event", "prepared"}, {"path", ""}},
                                                        {{"event", "prepared"}, {"path", ""}}}));
  EXPECT_TRUE(media.assets.empty());

  controller->apply({{"type", "prepare"}, {"path", "/clips/b.mp4"}});
  ASSERT_EQ(media.assets.size(), 1u);
  EXPECT_EQ(controller->preparation().preparedPath(), "/clips/b.mp4");
  EXPECT_EQ(controller->pauseGeneration(), 0) << "prepare leaves the state generation alone";

  // A deck configured with the prepared path makes its item from the prepared asset.
  controller->apply(stateCommand(1, 0, true));
  ASSERT_TRUE(playerB().fakeItem());
  // Compares the objects themselves, so a second asset made for the same path would fail. The
  // command's layer B names the prepared clip, and crossfade 1 shows that deck.
  EXPECT_EQ(playerB().fakeItem()->asset(), media.assets[0]);
}

TEST_F(ControllerTest, ALayerNamingThePreparedClipHasItsStartDecodedAheadBeforeItsDeckShowsIt) {
  launch();
  controller->apply({{"type", "prepare"}, {"path", "/clips/b.mp4"}});
  ASSERT_EQ(media.assets.size(), 1u);
  json command = stateCommand(0, 0, true);  // deck B not shown yet
  command["layers"]["B"]["startSeconds"] = 1.5;
  controller->apply(command);
  EXPECT_EQ(playerB().fakeItem(), nullptr);
  // The start time reaches the asset that prepare already made, exactly once, while deck B still
  // has no item because crossfade 0 shows only deck A.
  EXPECT_EQ(media.assets[0]->decodeAheadStarts, std::vector<double>{1.5});
}

}  // namespace
}  // namespace kavlo::output::testing
