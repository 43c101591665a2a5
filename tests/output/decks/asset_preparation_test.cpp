/*
 * Drives an AssetPreparation against fake media and checks how it prepares one upcoming clip at a
 * time. A test calls prepareMetadata and then finishes the fake asset's loads by hand, so each
 * stage can be inspected before the next begins. The duration load comes first and the tracks load
 * second, and the outcome is read from the events in the sink and from the prepared path, asset
 * and generation. Further tests follow what is passed to the asset for decoding ahead, and what
 * happens when a preparation is repeated, replaced, dropped or outlived by its load.
 */
#include "output/decks/asset_preparation.h"

#include <gtest/gtest.h>

#include "tests/output/decks/deck_rig.h"

namespace kavlo::output::testing {
namespace {

const AssetLoadResult kLoaded{true, ""};
// The description matters: the error event is expected to carry this exact text as its message.
const AssetLoadResult kMissing{false, "No such file or directory"};

// Members are initialised in declaration order, so media and sink must stand before the
// preparation that is built from them. The unique_ptr lets a test destroy the preparation early
// while the sink goes on recording.
struct PreparationRig {
  FakeMediaFactory media;
  RecordingEventSink sink;
  std::unique_ptr<AssetPreparation> preparation = std::make_unique<AssetPreparation>(media, sink);

  // Assets are numbered in the order they were created. The checked at() throws when a test names
  // an asset that was never made.
  FakeAsset& asset(size_t i) { return *media.assets.at(i); }
  const std::vector<nlohmann::json>& events() { return sink.events; }
};

TEST(AssetPreparationTest, LoadsDurationThenTracksAndReportsPrepared) {
  PreparationRig rig;
  rig.preparation->prepareMetadata("/m/next.mp4");
  EXPECT_EQ(rig.preparation->preparedGeneration(), 1);
  EXPECT_EQ(rig.preparation->preparedPath(), "/m/next.mp4");
  ASSERT_EQ(rig.media.assets.size(), 1u);
  EXPECT_EQ(rig.preparation->preparedAsset(), rig.media.assets[0]);
  EXPECT_EQ(rig.asset(0).path(), "/m/next.mp4");
  EXPECT_TRUE(rig.events().empty());

  // Only the duration has been asked for so far; the tracks wait for its answer, and no event is
  // due until both have loaded.
  EXPECT_EQ(rig.asset(0).requested, std::vector<AssetProperty>{AssetProperty::kDuration});
  ASSERT_TRUE(rig.asset(0).finishLoad(AssetProperty::kDuration, kLoaded));
  EXPECT_TRUE(rig.events().empty());
  ASSERT_TRUE(rig.asset(0).finishLoad(AssetProperty::kTracks, kLoaded));
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0],
            (nlohmann::json{{"event", "prepared"}, {"message", ""}, {"path", "/m/next.mp4"}}));
  EXPECT_NE(rig.preparation->preparedAsset(), nullptr);
}

TEST(AssetPreparationTest, FailedLoadReportsAndDropsThePreparation) {
  // Either stage may fail. The tracks stage is reached only by letting the duration succeed first.
  for (AssetProperty failing : {AssetProperty::kDuration, AssetProperty::kTracks}) {
    SCOPED_TRACE(static_cast<int>(failing));
    PreparationRig rig;
    rig.preparation->prepareMetadata("/m/missing.mp4");
    if (failing == AssetProperty::kTracks) {
      rig.asset(0).finishLoad(AssetProperty::kDuration, kLoaded);
    }
    ASSERT_TRUE(rig.asset(0).finishLoad(failing, kMissing));
    ASSERT_EQ(rig.events().size(), 1u);
    EXPECT_EQ(rig.events()[0], (nlohmann::json{{"event", "prepare-error"},
                                               {"message", "No such file or directory"},
                                               {"path", "/m/missing.mp4"}}));
    EXPECT_FALSE(rig.preparation->preparedPath().has_value());
    EXPECT_EQ(rig.preparation->preparedAsset(), nullptr);
    // When the duration fails, the tracks load must not be started at all.
    EXPECT_FALSE(rig.asset(0).isLoading(AssetProperty::kTracks));

    rig.preparation->prepareMetadata("/m/missing.mp4");  // a fresh asset after a failure
    EXPECT_EQ(rig.media.assets.size(), 2u);
  }
}

TEST(AssetPreparationTest, FailureWithoutADescriptionStillCarriesAMessage) {
  PreparationRig rig;
  rig.preparation->prepareMetadata("/m/x.mp4");
  rig.asset(0).finishLoad(AssetProperty::kDuration, AssetLoadResult{false, ""});
  ASSERT_EQ(rig.events().size(), 1u);
  // Only the presence of some text is required, so the fallback wording may change without
  // touching this test.
  EXPECT_FALSE(rig.events()[0]["message"].get<std::string>().empty());
}

TEST(AssetPreparationTest, NoneOrEmptyPathDropsThePreparationAtOnce) {
  for (std::optional<std::string> path :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    PreparationRig rig;
    rig.preparation->prepareMetadata("/m/next.mp4");
    rig.preparation->prepareMetadata(path);
    // Dropping counts as a generation of its own: 1 for the path, 2 for the drop.
    EXPECT_EQ(rig.preparation->preparedGeneration(), 2);
    EXPECT_FALSE(rig.preparation->preparedPath().has_value());
    EXPECT_EQ(rig.preparation->preparedAsset(), nullptr);
    ASSERT_EQ(rig.events().size(), 1u);
    // The answer to a drop has an empty path and no message member. The whole object is compared,
    // so an added member would fail here.
    EXPECT_EQ(rig.events()[0], (nlohmann::json{{"event", "prepared"}, {"path", ""}}));

    // The silenced task may still fail: nothing more is said.
    rig.asset(0).finishLoad(AssetProperty::kDuration, kMissing);
    EXPECT_EQ(rig.events().size(), 1u);
  }
}

TEST(AssetPreparationTest, OnlyTheNewestOfTwoPathsAnswers) {
  PreparationRig rig;
  rig.preparation->prepareMetadata("/m/first.mp4");
  rig.preparation->prepareMetadata("/m/second.mp4");
  EXPECT_EQ(rig.preparation->preparedPath(), "/m/second.mp4");
  // The second path gets its own asset at once, without waiting for the first load to end.
  EXPECT_EQ(rig.preparation->preparedAsset(), rig.media.assets[1]);

  rig.asset(0).finishLoad(AssetProperty::kDuration, kMissing);  // stale failure: no effect
  EXPECT_TRUE(rig.events().empty());
  EXPECT_EQ(rig.preparation->preparedPath(), "/m/second.mp4");
  EXPECT_NE(rig.preparation->preparedAsset(), nullptr);

  rig.asset(1).finishLoad(AssetProperty::kDuration, kLoaded);
  rig.asset(1).finishLoad(AssetProperty::kTracks, kLoaded);
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0]["path"], "/m/second.mp4");
}

TEST(AssetPreparationTest, SamePathAfterItsAnswerWritesNothingAndKeepsTheAsset) {
  PreparationRig rig;
  rig.preparation->prepareMetadata("/m/next.mp4");
  rig.asset(0).finishLoad(AssetProperty::kDuration, kLoaded);
  rig.asset(0).finishLoad(AssetProperty::kTracks, kLoaded);
  // Kept so that the check below compares identity: the very same asset must survive the second
  // call, not an equal one.
  std::shared_ptr<Asset> asset = rig.preparation->preparedAsset();

  rig.preparation->prepareMetadata("/m/next.mp4");
  // The generation counts calls, not loads: it rises to 2 although no asset was created and no
  // event written.
  EXPECT_EQ(rig.preparation->preparedGeneration(), 2);
  EXPECT_EQ(rig.preparation->preparedAsset(), asset);
  EXPECT_EQ(rig.media.assets.size(), 1u);
  EXPECT_EQ(rig.events().size(), 1u);
}

TEST(AssetPreparationTest, SamePathWhileLoadingSilencesThatPathButKeepsTheAssetForDecks) {
  PreparationRig rig;
  rig.preparation->prepareMetadata("/m/next.mp4");
  rig.preparation->prepareMetadata("/m/next.mp4");
  rig.asset(0).finishLoad(AssetProperty::kDuration, kLoaded);
  rig.asset(0).finishLoad(AssetProperty::kTracks, kLoaded);
  // The repeated call silences the load already under way, yet starts no second one, so this path
  // gets no event at all.
  EXPECT_TRUE(rig.events().empty());
  EXPECT_EQ(rig.media.assets.size(), 1u);

  FakeHostClock clock;
  FakeLayerFactory layers{clock};
  VideoDeck deck("A", rig.media, layers, clock, rig.sink, false);
  LayerSpec clip;
  clip.path = "/m/next.mp4";
  // The deck is handed the prepared path and asset along with a clip of the same path. Its item
  // must be built on that asset, which shows that a silenced preparation is still of use.
  deck.configure(clip, rig.preparation->preparedPath(), rig.preparation->preparedAsset());
  ASSERT_EQ(rig.media.items.size(), 1u);
  EXPECT_EQ(rig.media.items[0]->asset(), rig.media.assets[0]);
}

TEST(AssetPreparationTest, PathsAreComparedAsPlainText) {
  PreparationRig rig;
  rig.preparation->prepareMetadata("/m/next.mp4");
  // Both spellings lead to the same file on disk, but no normalising is done, so the second one
  // replaces the first and needs a new asset.
  rig.preparation->prepareMetadata("/m/./next.mp4");
  EXPECT_EQ(rig.media.assets.size(), 2u);
  EXPECT_EQ(rig.preparation->preparedPath(), "/m/./next.mp4");
}

// Every layer lasts two seconds, so only its path and start differ between cases.
LayerSpec layerAt(const std::string& path, double start) {
  LayerSpec layer;
  layer.path = path;
  layer.startSeconds = start;
  layer.endSeconds = start + 2;
  return layer;
}

TEST(AssetPreparationTest, SegmentStartsOfLayersNamingThePreparedPathAreDecodedAhead) {
  PreparationRig rig;
  // Layers named before the "prepare": their starts reach the new asset at once.
  rig.preparation->noteLayers(layerAt("/m/next.mp4", 1.5), layerAt("/m/other.mp4", 3));
  rig.preparation->prepareMetadata("/m/next.mp4");
  // Just 1.5 arrives, since the start at 3 belongs to a layer with another path.
  EXPECT_EQ(rig.asset(0).decodeAheadStarts, std::vector<double>{1.5});
  // Layers named afterwards (a deck not shown yet, or both decks on the clip).
  rig.preparation->noteLayers(layerAt("/m/other.mp4", 0), layerAt("/m/next.mp4", 4.25));
  rig.preparation->noteLayers(std::nullopt, layerAt("/m/next.mp4", 6));
  // Starts are added in the order they were noted, from either layer position, and a missing layer
  // is passed over.
  EXPECT_EQ(rig.asset(0).decodeAheadStarts, (std::vector<double>{1.5, 4.25, 6}));
  // Only the layers of the latest state count: another path prepared gets none of these.
  rig.preparation->prepareMetadata("/m/third.mp4");
  // The latest layers name only next.mp4, so nothing is due for the third path.
  EXPECT_TRUE(rig.asset(1).decodeAheadStarts.empty());
}

TEST(AssetPreparationTest, APreparationGivingWayDiscardsWhatItsAssetDecodedAhead) {
  PreparationRig rig;
  rig.preparation->prepareMetadata("/m/a.mp4");
  rig.preparation->prepareMetadata("/m/a.mp4");  // the same path: kept
  // Repeating the path keeps the asset, and what it has decoded ahead must be kept with it.
  EXPECT_EQ(rig.asset(0).discards, 0);
  rig.preparation->prepareMetadata("/m/b.mp4");  // replaced
  EXPECT_EQ(rig.asset(0).discards, 1);
  rig.preparation->prepareMetadata("");  // dropped
  EXPECT_EQ(rig.asset(1).discards, 1);
  rig.preparation->prepareMetadata("/m/missing.mp4");
  rig.asset(2).finishLoad(AssetProperty::kDuration, kMissing);  // failed
  EXPECT_EQ(rig.asset(2).discards, 1);
  // Looks again at the first two assets after the later steps: 1 + 1 shows that neither was
  // discarded a second time.
  EXPECT_EQ(rig.asset(0).discards + rig.asset(1).discards, 2);  // each once
}

TEST(AssetPreparationTest, TaskOutlivingItsOwnerEndsSilentlyAndKeepsTheAssetAlive) {
  PreparationRig rig;
  rig.preparation->prepareMetadata("/m/next.mp4");
  std::weak_ptr<FakeAsset> weakAsset = rig.media.assets[0];
  rig.media.assets.clear();  // only the task holds the asset now
  rig.preparation.reset();
  // The lock succeeds only if the pending load itself owns the asset, because the factory's list
  // and the preparation are both gone.
  std::shared_ptr<FakeAsset> asset = weakAsset.lock();
  ASSERT_NE(asset, nullptr);
  EXPECT_TRUE(asset->finishLoad(AssetProperty::kDuration, kLoaded));
  EXPECT_TRUE(asset->finishLoad(AssetProperty::kTracks, kLoaded));
  EXPECT_TRUE(rig.events().empty());
}

}  // namespace
}  // namespace kavlo::output::testing
