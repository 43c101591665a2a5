/*
 * Drives a VideoDeck through its life on the fakes: creation, configure, playback, looping,
 * release and destruction. Configure puts an item into the one player, seeks to the segment start
 * and registers a time observer and a stall observer; the tests fire those by hand and read the
 * effects from the fakes' records and the deck's cadence state. Time moves only when a test
 * advances the virtual clock, so window starts can be compared exactly.
 */
#include "output/decks/video_deck.h"

#include <gtest/gtest.h>

#include "tests/output/decks/deck_rig.h"

namespace kavlo::output::testing {
namespace {

// The player, the layer and the start of the statistics window exist before any clip is
// configured.
TEST(VideoDeckTest, CreationSetsUpAMutedPlayerAndItsLayer) {
  DeckRig rig;
  FakePlayer& player = rig.player();
  EXPECT_TRUE(player.muted);
  EXPECT_EQ(player.actionAtItemEnd, ActionAtItemEnd::kNone);
  EXPECT_FALSE(player.waitsToMinimize);
  EXPECT_EQ(player.currentItem(), nullptr);

  ASSERT_EQ(rig.layers.created.size(), 1u);
  FakeLayer& layer = *rig.layers.created[0];
  EXPECT_EQ(&rig.deck->playerLayer(), &layer);
  EXPECT_EQ(layer.backgroundColor, Color::black());
  EXPECT_EQ(layer.videoSource, player.videoFrameSource().get());
  EXPECT_EQ(layer.gravity, ContentGravity::kResizeAspectFill);

  EXPECT_EQ(rig.deck->cadence().cadencePhase, "unknown");
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, rig.clock.nowSeconds());
}

TEST(VideoDeckTest, ConfigureLoadsTheSegmentAndRegistersObservers) {
  DeckRig rig(/*frameProbe=*/true);
  // Moves the clock off its creation time, so the check on statsStartedAt below fails unless
  // configure restarts the window.
  rig.clock.advance(5);
  rig.configure(specFor("/m/a.mp4", 2, 4));

  FakePlayer& player = rig.player();
  ASSERT_EQ(rig.media.items.size(), 1u);
  FakePlayerItem& item = *rig.media.items[0];
  EXPECT_EQ(player.currentItem().get(), &item);
  EXPECT_EQ(item.path(), "/m/a.mp4");
  // No prepared asset was passed, so the item is made from the path alone.
  EXPECT_EQ(item.asset(), nullptr);
  EXPECT_DOUBLE_EQ(item.forwardBuffer, 2.0);
  ASSERT_EQ(item.outputs.size(), 1u);
  EXPECT_EQ(item.outputs[0], rig.deck->videoOutput());
  EXPECT_EQ(item.stalledObserverCount(), 1u);
  ASSERT_EQ(player.seeks.size(), 1u);
  EXPECT_DOUBLE_EQ(player.seeks[0].seconds, 2.0);
  EXPECT_EQ(player.seeks[0].toleranceBefore, 0);
  EXPECT_EQ(player.seeks[0].toleranceAfter, 0);
  // The player knows the segment, so it can show the start frame at the end ahead of the seek.
  ASSERT_TRUE(player.loopSegment.has_value());
  EXPECT_DOUBLE_EQ(player.loopSegment->first, 2.0);
  EXPECT_DOUBLE_EQ(player.loopSegment->second, 4.0);
  ASSERT_EQ(player.observerIntervals.size(), 1u);
  EXPECT_DOUBLE_EQ(player.observerIntervals[0], 1.0 / 30.0);
  EXPECT_TRUE(player.playRequests.empty());  // playback not wanted yet
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, rig.clock.nowSeconds());
  EXPECT_FALSE(rig.deck->cadence().loopBoundaryPending);
}

TEST(VideoDeckTest, NoFrameProbeWhenTheSwitchIsOff) {
  DeckRig rig(/*frameProbe=*/false);
  rig.configure(specFor("p"));
  EXPECT_EQ(rig.deck->videoOutput(), nullptr);
  // The deck must not even ask the factory for an output, let alone attach one.
  EXPECT_TRUE(rig.media.outputs.empty());
  EXPECT_TRUE(rig.item().outputs.empty());
}

TEST(VideoDeckTest, SameSpecificationWithinAThousandthChangesNothing) {
  DeckRig rig;
  rig.deck->setPlaying(true);
  rig.configure(specFor("p", 1, 9));
  rig.deck->sampleFrame(rig.clock.nowSeconds());
  // A count of one makes a later reset visible: it must survive the equal spec and fall to 0 on
  // the real change.
  ASSERT_EQ(rig.deck->cadence().displayCallbackCount, 1);

  rig.clock.advance(1);
  // The start moves by 0.0005, which is under the tolerance, so item, seek and counts stay as they
  // are.
  rig.configure(specFor("p", 1.0005, 9));
  EXPECT_EQ(rig.media.items.size(), 1u);
  EXPECT_EQ(rig.player().seeks.size(), 1u);
  EXPECT_EQ(rig.deck->cadence().displayCallbackCount, 1);
  EXPECT_EQ(rig.player().playRequests.size(), 1u);  // only the first configure played

  // 1.002 is more than 0.001 away from both 1 and 1.0005, so this reloads whichever of the two the
  // deck compares with.
  rig.configure(specFor("p", 1.002, 9));
  EXPECT_EQ(rig.media.items.size(), 2u);
  EXPECT_EQ(rig.player().seeks.size(), 2u);
  EXPECT_DOUBLE_EQ(rig.player().seeks.back().seconds, 1.002);
  EXPECT_EQ(rig.deck->cadence().displayCallbackCount, 0);
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, rig.clock.nowSeconds());
}

// Path and times stay equal here; the digest alone forces the reload. Both observers and the
// output must leave the old item or be replaced, or stalls of a dropped item would be counted for
// the new one.
TEST(VideoDeckTest, ADifferentDigestReloadsAndMovesTheObserversToTheNewItem) {
  DeckRig rig(/*frameProbe=*/true);
  LayerSpec clip = specFor("p");
  rig.configure(clip);
  rig.item().postPlaybackStalled();
  ASSERT_EQ(rig.deck->cadence().stallCount, 1);
  // The factory keeps shared ownership of its items, so this reference stays valid after the
  // player drops the item.
  FakePlayerItem& first = *rig.media.items[0];
  auto firstOutput = rig.deck->videoOutput();

  clip.proxySha256 = "other";
  rig.configure(clip);
  ASSERT_EQ(rig.media.items.size(), 2u);
  EXPECT_EQ(rig.player().currentItem(), rig.media.items[1]);
  EXPECT_EQ(first.stalledObserverCount(), 0u);
  EXPECT_TRUE(first.outputs.empty());
  EXPECT_NE(rig.deck->videoOutput(), firstOutput);
  EXPECT_EQ(rig.player().timeObserverCount(), 1u);
  EXPECT_EQ(rig.deck->cadence().stallCount, 0);

  first.postPlaybackStalled();  // the old item no longer counts
  EXPECT_EQ(rig.deck->cadence().stallCount, 0);
  rig.item().postPlaybackStalled();
  rig.item().postPlaybackStalled();
  EXPECT_EQ(rig.deck->cadence().stallCount, 2);
}

// The asset is used when it is present and the prepared path equals the clip's path. In the other
// cases the deck falls back to making the item from the path, and loading still succeeds.
TEST(VideoDeckTest, ThePreparedAssetIsUsedOnlyForItsOwnPath) {
  struct Case {
    const char* name;
    std::optional<std::string> preparedPath;
    bool withAsset;
    bool expectAsset;
  };
  const Case cases[] = {
      {"same path with asset", "/m/next.mp4", true, true},
      {"same path without asset", "/m/next.mp4", false, false},
      {"other path with asset", "/m/other.mp4", true, false},
      {"no prepared path", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeckRig rig;
    std::shared_ptr<Asset> asset = c.withAsset ? rig.media.makeAsset("/m/next.mp4") : nullptr;
    rig.deck->configure(specFor("/m/next.mp4"), c.preparedPath, asset);
    ASSERT_EQ(rig.media.items.size(), 1u);
    EXPECT_EQ(rig.media.items[0]->asset() != nullptr, c.expectAsset);
    // The path is the same in both outcomes, so only asset() tells which factory overload was
    // used.
    EXPECT_EQ(rig.media.items[0]->path(), "/m/next.mp4");
  }
}

// With an end of 4 the loop threshold is 3.998: 3.997 does nothing, 3.998 seeks back to 2. The
// first recorded seek comes from configure, so loop seeks start at index 1.
TEST(VideoDeckTest, LoopCheckSeeksBackTwoMillisecondsBeforeTheEnd) {
  DeckRig rig;
  rig.configure(specFor("p", 2, 4));
  FakePlayer& player = rig.player();
  ASSERT_EQ(player.seeks.size(), 1u);

  player.firePeriodicTimeObservers(3.997);
  // An invalid item time must be ignored and not taken for a time past the end.
  player.firePeriodicTimeObservers(kInvalidTime);
  EXPECT_EQ(player.seeks.size(), 1u);

  player.firePeriodicTimeObservers(3.998);
  ASSERT_EQ(player.seeks.size(), 2u);
  EXPECT_EQ(player.seeks[1].seconds, 2.0);
  EXPECT_EQ(player.seeks[1].toleranceBefore, 0);

  player.firePeriodicTimeObservers(7.5);  // far past the end (a late callback) still loops
  EXPECT_EQ(player.seeks.size(), 3u);
}

// With an end of 30 the check waits for 29.998, which a time stuck at 10 never reaches. The single
// seek is the one made by configure.
TEST(VideoDeckTest, ShortClipDoesNotLoopBeforeTheSegmentEnd) {
  DeckRig rig;
  rig.configure(specFor("ten-second-clip.mp4"));  // default end 30
  rig.player().firePeriodicTimeObservers(10.0);   // the item's end: the time stays there
  rig.player().firePeriodicTimeObservers(10.0);
  EXPECT_EQ(rig.player().seeks.size(), 1u);
}

// Configuring with no clip acts as a release. The display and stall counts and the window start
// survive, while the phase, the play wish and the last sampled time are cleared.
TEST(VideoDeckTest, ReleaseDropsEverythingButTheCounts) {
  DeckRig rig(/*frameProbe=*/true);
  rig.deck->setPlaying(true);
  rig.deck->setCadencePhase("steady");
  rig.configure(specFor("p"));
  rig.deck->sampleFrame(rig.clock.nowSeconds());
  rig.item().postPlaybackStalled();
  // Taken before the release, because rig.item() dereferences the player's current item, which is
  // null afterwards.
  FakePlayerItem& item = rig.item();
  const double startedAt = rig.deck->cadence().statsStartedAt;
  // Moves the clock so that a wrongly restarted window would show a different start.
  rig.clock.advance(2);

  rig.deck->configure(std::nullopt, std::nullopt, nullptr);
  FakePlayer& player = rig.player();
  EXPECT_EQ(player.currentItem(), nullptr);
  EXPECT_EQ(player.rate(), 0);
  EXPECT_EQ(player.timeObserverCount(), 0u);
  EXPECT_EQ(item.stalledObserverCount(), 0u);
  EXPECT_TRUE(item.outputs.empty());
  EXPECT_EQ(rig.deck->videoOutput(), nullptr);
  EXPECT_FALSE(rig.deck->currentSpec().has_value());
  EXPECT_FALSE(rig.deck->wantsPlayback());
  EXPECT_FALSE(rig.deck->hasCurrentItem());
  const CadenceState& s = rig.deck->cadence();
  EXPECT_EQ(s.cadencePhase, "unknown");
  EXPECT_EQ(s.displayCallbackCount, 1);
  EXPECT_EQ(s.stallCount, 1);
  EXPECT_EQ(s.statsStartedAt, startedAt);
  // NaN never equals itself, so a plain comparison could not check this.
  EXPECT_TRUE(std::isnan(s.lastSampledPlayerTime));
}

TEST(VideoDeckTest, ReleaseOnAnIdleDeckStillPausesAndClears) {
  DeckRig rig;
  rig.deck->setPlaying(true);
  rig.deck->setCadencePhase("steady");
  rig.deck->releaseDecoder();
  EXPECT_EQ(rig.player().pauseRequests, 1);
  // Neither creation nor setPlaying replaces the item, so this one request comes from the release.
  EXPECT_EQ(rig.player().replaceRequests, 1);
  EXPECT_FALSE(rig.deck->wantsPlayback());
  EXPECT_EQ(rig.deck->cadence().cadencePhase, "unknown");
}

// Release also forgets the play wish, so loading the same clip again adds no play request until
// setPlaying is called.
TEST(VideoDeckTest, AfterAReleaseAReconfiguredDeckStaysPaused) {
  DeckRig rig;
  rig.deck->setPlaying(true);
  rig.configure(specFor("p"));
  rig.deck->releaseDecoder();
  const size_t plays = rig.player().playRequests.size();
  rig.configure(specFor("p"));
  EXPECT_EQ(rig.player().playRequests.size(), plays);
  EXPECT_EQ(rig.player().rate(), 0);
}

// The first setPlaying(true) turns the wish on and restarts the window; the repeated one plays
// again but keeps the window and its count.
TEST(VideoDeckTest, SetPlayingRestartsTheWindowOnlyWhenPlaybackWasNotWanted) {
  DeckRig rig;
  rig.configure(specFor("p"));
  rig.item().postPlaybackStalled();
  // Changes the rate without recording a play request, so the list checked below holds only the
  // deck's own.
  rig.player().setRateForTest(1);
  rig.deck->sampleFrame(1000.0);
  rig.clock.advance(1);

  rig.deck->setPlaying(true);
  EXPECT_EQ(rig.deck->cadence().displayCallbackCount, 0);
  EXPECT_EQ(rig.deck->cadence().stallCount, 1);  // stalls survive a play start
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, rig.clock.nowSeconds());
  EXPECT_EQ(rig.player().playRequests, std::vector<double>{1.0});

  rig.deck->sampleFrame(1001.0);
  rig.clock.advance(1);
  rig.deck->setPlaying(true);
  EXPECT_EQ(rig.deck->cadence().displayCallbackCount, 1);
  // The clock starts at 1000 and stood at 1001 when playback was first wanted. It is 1002 by now,
  // so the window was not restarted.
  EXPECT_DOUBLE_EQ(rig.deck->cadence().statsStartedAt, 1001.0);
  EXPECT_EQ(rig.player().playRequests.size(), 2u);

  rig.deck->setPlaying(false);
  EXPECT_EQ(rig.player().pauseRequests, 1);
  EXPECT_FALSE(rig.deck->wantsPlayback());
}

// Without an item the player is left alone and only the latest wish is kept. Configure then turns
// it into a single play request at rate 1.
TEST(VideoDeckTest, IdleDeckOnlyRecordsTheWishAndPlaysOnConfigure) {
  DeckRig rig;
  rig.deck->setPlaying(true);
  rig.deck->setPlaying(false);
  rig.deck->setPlaying(true);
  EXPECT_TRUE(rig.player().playRequests.empty());
  EXPECT_EQ(rig.player().pauseRequests, 0);
  rig.configure(specFor("p"));
  EXPECT_EQ(rig.player().playRequests, std::vector<double>{1.0});
}

// Both registrations live in objects that can outlast the deck, so its destructor has to remove
// them. It neither pauses the player nor clears the item.
TEST(VideoDeckTest, DestructionRemovesBothRegistrations) {
  DeckRig rig;
  rig.configure(specFor("p"));
  std::shared_ptr<FakePlayer> player = rig.media.players[0];
  std::shared_ptr<FakePlayerItem> item = rig.media.items[0];
  rig.deck.reset();
  EXPECT_EQ(player->timeObserverCount(), 0u);
  EXPECT_EQ(item->stalledObserverCount(), 0u);
  EXPECT_EQ(player->pauseRequests, 0);  // nothing else is done
  EXPECT_EQ(player->currentItem(), item);
}

TEST(VideoDeckTest, CallbacksThatOutliveTheDeckDoNothing) {
  DeckRig rig;
  rig.configure(specFor("p", 0, 1));
  std::shared_ptr<FakePlayer> player = rig.media.players[0];
  std::shared_ptr<FakePlayerItem> item = rig.media.items[0];
  // The callbacks are copied out while still registered, since destruction removes them and the
  // fakes could no longer fire them.
  auto loopCheck = player->timeObserverCallback(player->lastTimeObserverToken());
  auto stalled = item->stalledObserverCallback(item->lastStalledObserverToken());
  // Calling an empty std::function would throw, so both must be present.
  ASSERT_TRUE(loopCheck && stalled);
  rig.deck.reset();
  // The segment ends at 1, so a time of 5 would pass the loop check of a living deck.
  loopCheck(5.0);  // would seek (and touch the gone deck) if it held the deck strongly
  stalled();
  EXPECT_EQ(player->seeks.size(), 1u);
}

}  // namespace
}  // namespace kavlo::output::testing
