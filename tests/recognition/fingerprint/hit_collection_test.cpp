// Hit collection: the stop list leaves out hashes that many tracks file and keeps the rare ones,
// however the index holds its postings; a landmark's postings stay within their budget, the
// rarest hashes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "recognition/fingerprint/fingerprint_index.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/matcher.h"

namespace kavlo::recognition {
namespace {

constexpr uint32_t kTracks = 40;

float ownStep(uint32_t track) {
  return 100.0f + 2.0f * float(track) - 40.0f;
}

// Every track holds one pair that all tracks share (anchor at frame 100, log bin 200; target
// 10 frames and 10 bins on) and one pair of its own (anchor at frame 300, log bin 100; the
// target's frequency step differs from track to track).
std::vector<CatalogTrack> tracksWithACommonPair() {
  std::vector<CatalogTrack> tracks;
  for (uint32_t t = 0; t < kTracks; ++t) {
    CatalogTrack track;
    track.id = t + 1;
    track.metadata.durationSeconds = 10;
    track.peaks = {Peak{100, 200, 0}, Peak{110, 210, 0}, Peak{300, 100, 0},
                   Peak{305, ownStep(t), 0}};
    tracks.push_back(std::move(track));
  }
  return tracks;
}

Landmark pairOf(float frame, float logBin, float logBins, float frames,
                const FingerprintConfig& config) {
  return Landmark{frame, logBin, 0, int(std::lround(logBins / config.pairLogBinStep)), 0, frames};
}

// Hits at the given reference frame, per track.
std::vector<uint32_t> tracksHitAt(const std::vector<Hit>& hits, float referenceFrame) {
  std::vector<uint32_t> tracks;
  for (const Hit& hit : hits) {
    if (std::abs(hit.referenceFrame - referenceFrame) < 0.01f) tracks.push_back(hit.track);
  }
  std::sort(tracks.begin(), tracks.end());
  tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
  return tracks;
}

TEST(StopList, CommonHashesAreLeftOutAndRareOnesKept) {
  struct Case {
    double factor;
    int floor;
    size_t commonTracks;  // tracks the shared pair finds
  };
  // The mean hash holds far fewer than one posting here, so the floor sets the bar.
  for (const Case& c : {Case{0, 0, kTracks}, Case{4, int(kTracks), kTracks},
                        Case{4, int(kTracks) - 1, 0}, Case{4, 8, 0}}) {
    FingerprintConfig config;
    config.stopListFactor = c.factor;
    config.stopListFloor = c.floor;
    const FingerprintIndex index(config, tracksWithACommonPair());
    HitCollector collector(index, config);
    std::vector<Hit> hits;
    collector.collect(pairOf(50, 200, 10, 10, config), hits);
    EXPECT_EQ(tracksHitAt(hits, 100).size(), c.commonTracks)
        << "factor " << c.factor << " floor " << c.floor;
    // Track 7's own pair is filed once and always found.
    hits.clear();
    collector.collect(pairOf(80, 100, ownStep(7) - 100, 5, config), hits);
    EXPECT_EQ(tracksHitAt(hits, 300), std::vector<uint32_t>{7}) << "factor " << c.factor;
  }
}

// The common pair of tracksWithACommonPair in kTracks tracks, and the same pair 4 % slower in one
// track more: a query of the pair probes both hashes across the speed range.
TEST(PostingBudget, ALandmarkKeepsItsRarestHashesWithinTheBudget) {
  std::vector<CatalogTrack> tracks = tracksWithACommonPair();
  CatalogTrack slower;
  slower.id = kTracks + 1;
  slower.metadata.durationSeconds = 10;
  const float shift = float(96.0 * std::log2(1.04));
  slower.peaks = {Peak{100, 200 - shift, 0}, Peak{110.4f, 210 - shift, 0}};
  tracks.push_back(slower);
  struct Case {
    int budget;     // 0: none
    size_t common;  // tracks found at the common pair
  };
  std::vector<Hit> unbounded;
  for (const Case& c :
       {Case{0, kTracks}, Case{int(kTracks) + 1, kTracks}, Case{int(kTracks), 0}, Case{1, 0}}) {
    FingerprintConfig config;
    config.guidedPairs = false;
    config.stopListFactor = 0;
    config.maxPostingsPerLandmark = c.budget;
    const FingerprintIndex index(config, tracks);
    HitCollector collector(index, config);
    std::vector<Hit> hits;
    collector.collect(pairOf(50, 200, 10, 10, config), hits);
    size_t common = 0, slowerHits = 0;
    for (const Hit& hit : hits) (hit.track == kTracks ? slowerHits : common) += 1;
    EXPECT_EQ(common, c.common) << "budget " << c.budget;
    EXPECT_EQ(slowerHits, 1u) << "budget " << c.budget;  // the rarer hash always stays
    // Within the budget the hits are those of no budget, in the same order.
    if (c.budget == 0) unbounded = hits;
    if (c.common == kTracks) {
      ASSERT_EQ(hits.size(), unbounded.size());
      for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(
            std::tie(hits[i].track, hits[i].referenceFrame, hits[i].logOffset),
            std::tie(unbounded[i].track, unbounded[i].referenceFrame, unbounded[i].logOffset));
      }
    }
  }
}

}  // namespace
}  // namespace kavlo::recognition
