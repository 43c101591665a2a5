// Triplet landmarks, whose hashes no speed or tempo change moves: how an anchor forms them, what
// a posting value carries, and that a query played faster or slower, or at another tempo with its
// pitch kept, still finds its track's hits with a few lookups per landmark, however wide the
// speed range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "recognition/fingerprint/fingerprint_index.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/matcher.h"
#include "tests/recognition/fingerprint/random_peaks.h"

namespace kavlo::recognition {
namespace {

// Triplets on their own (an index of one kind), whatever the build's default hashing.
FingerprintConfig tripletConfig() {
  FingerprintConfig config;
  config.landmarkPeaks = 3;
  config.guidedPairs = false;
  return config;
}

using testing::randomPeaks;
using testing::randomTracks;

TEST(TripletLandmarks, AnchorsPairTheirNearestTargetsFirstAndFlushTheRest) {
  FingerprintConfig config = tripletConfig();
  config.maxPairFrames = 10;
  config.maxPairLogBins = 20;
  // Anchor 0 at bin 100: targets at frames 2, 5, 8 (frame 3 is outside the band).
  const PeakList peaks = {{0, 100, 0}, {2, 110, 0}, {3, 150, 0}, {5, 96, 0}, {8, 104, 0}};
  const std::vector<Landmark> all = buildLandmarks(peaks, config, 3, 2);
  std::vector<Landmark> ofAnchor;
  for (const Landmark& l : all) {
    if (l.anchorFrame == 0) ofAnchor.push_back(l);
  }
  // At most two triplets, in the order (1,2), (1,3).
  ASSERT_EQ(ofAnchor.size(), 2u);
  EXPECT_EQ(ofAnchor[0].nearFrames, 2);
  EXPECT_EQ(ofAnchor[0].farFrames, 5);
  EXPECT_EQ(ofAnchor[0].nearLogStep, 5);  // +10 bins in steps of 2
  EXPECT_EQ(ofAnchor[0].farLogStep, -2);  // -4 bins
  EXPECT_EQ(ofAnchor[1].nearFrames, 2);
  EXPECT_EQ(ofAnchor[1].farFrames, 8);
  for (const Landmark& l : all) {
    EXPECT_GT(l.nearFrames, 0);
    EXPECT_GE(l.farFrames, l.nearFrames);
    EXPECT_LE(l.farFrames, config.maxPairFrames);
  }
  // The last anchors never get three targets; the end of the peaks still emits what they have.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Landmark& l) {
    return l.anchorFrame == 2 && l.farFrames == 6;  // anchor 2 with targets 5 and 8
  }));
}

TEST(TripletLandmarks, ValueCarriesAnchorPlaceAndFarTime) {
  // Each kind's value is as narrow as its alignment needs: the anchor's frame within half a
  // frame, its log bin within half the value's step (a pair's 4-bin bucket in eighths, a
  // triplet's 32-bin band in 64ths), and the far time from the value (triplets) or the hash
  // (pairs, whole frames).
  struct Case {
    int landmarkPeaks;
    double logTolerance;
    double farTolerance;
  };
  for (const Case c : {Case{3, 0.3, 0.25}, Case{2, 0.26, 0.5}}) {
    FingerprintConfig config = tripletConfig();
    config.landmarkPeaks = c.landmarkPeaks;
    const LandmarkHasher hasher(config);
    for (const Landmark l :
         {Landmark{0, 0.3f, 2, -3, 1, 4}, Landmark{12345.5f, 217.8f, -7, 11, 6, 19},
          Landmark{400000, 439.0f, 0, 40, 30, 31.5f}, Landmark{77.25f, 3.99f, 0, 5, 0, 2}}) {
      SCOPED_TRACE(c.landmarkPeaks);
      const uint32_t hash = hasher.referenceHash(l);
      const uint32_t value = hasher.referenceValue(l);
      ASSERT_NE(value, LandmarkHasher::kNoValue);
      const ReferencePoint p = hasher.unpack(hash, value);
      EXPECT_NEAR(p.frame, l.anchorFrame, 0.5);
      EXPECT_NEAR(p.logBin, l.anchorLogBin, c.logTolerance);
      EXPECT_NEAR(p.farFrames, l.farFrames, c.farTolerance);
      EXPECT_LT(hash, hasher.hashCount());
    }
    // Beyond the frames a value holds: no posting rather than a wrapped frame.
    EXPECT_EQ(
        hasher.referenceValue(Landmark{float(1 << LandmarkHasher::kFrameBits), 100, 0, 0, 1, 2}),
        LandmarkHasher::kNoValue);
  }
}

// The reference triplet's hash is among the query's few probes at any speed (pitch and time) or
// tempo (time alone) in range, and the number of probes does not grow with the range.
TEST(TripletLandmarks, QueryProbesCoverTheReferenceUnderSpeedAndTempoChanges) {
  for (double range : {0.05, 0.09, 0.2}) {
    FingerprintConfig config = tripletConfig();
    config.maxSpeedChange = range;
    const LandmarkHasher hasher(config);
    std::vector<uint32_t> probes;
    int covered = 0, total = 0;
    size_t mostProbes = 0;
    for (double factor : {1 / (1 + range), 0.96, 1.0, 1.03, 1 + range}) {
      for (bool pitchKept : {false, true}) {
        const double shift = pitchKept ? 0 : config.binsPerOctave * std::log2(factor);
        for (float anchorLogBin : {20.0f, 100.0f, 233.3f, 401.0f}) {
          for (auto [nearFrames, farFrames] :
               {std::pair{1.0f, 4.0f}, {5.0f, 13.0f}, {14.0f, 30.0f}}) {
            const Landmark reference{0, anchorLogBin, -9, 14, nearFrames, farFrames};
            const Landmark query{0,  float(anchorLogBin + shift), -9,
                                 14, float(nearFrames / factor),  float(farFrames / factor)};
            probes.clear();
            hasher.queryHashes(query, probes);
            mostProbes = std::max(mostProbes, probes.size());
            ++total;
            covered += std::count(probes.begin(), probes.end(), hasher.referenceHash(reference));
          }
        }
      }
    }
    EXPECT_EQ(covered, total) << "range " << range;
    EXPECT_LE(mostProbes, 4u) << "range " << range;
  }
}

// Counts the lookups a hit collector makes.
class CountingLookup final : public PostingLookup {
 public:
  explicit CountingLookup(const PostingLookup& inner) : inner_(inner) {}
  void lookup(uint32_t hash, std::vector<PostingHit>& out) const override {
    ++lookups;
    inner_.lookup(hash, out);
  }
  CatalogTotals totals() const override { return inner_.totals(); }
  std::optional<TrackMetadata> trackMetadata(uint32_t track) const override {
    return inner_.trackMetadata(track);
  }
  mutable size_t lookups = 0;

 private:
  const PostingLookup& inner_;
};

struct Change {
  double factor;   // reference frames per query frame
  bool pitchKept;  // tempo change (time alone) rather than speed change (time and pitch)
};

// A stretch of reference track 1 heard at a speed or tempo, with jitter, lost peaks and foreign
// peaks, collects hits of track 1 that carry the change: their speed is the time factor and their
// log offset the pitch shift, with at most four lookups per query landmark.
TEST(TripletLandmarks, ChangedQueriesFindTheirHitsWithAFewLookupsEach) {
  const FingerprintConfig config = tripletConfig();
  std::vector<PeakList> references;
  const FingerprintIndex index(config, randomTracks(4, 11, 60, 30, config, references));
  const double fps = config.framesPerSecond();
  const Change changes[] = {{1.0, false},  {1.02, false}, {0.96, false}, {1.08, false},
                            {0.92, false}, {1.08, true},  {0.92, true},  {1.04, true}};
  for (const Change& c : changes) {
    SCOPED_TRACE(::testing::Message()
                 << "factor " << c.factor << (c.pitchKept ? " tempo" : " speed"));
    std::mt19937 random(7);
    std::normal_distribution<float> jitter(0, 0.15f);
    std::bernoulli_distribution keep(0.9);
    const double shift = c.pitchKept ? 0 : config.binsPerOctave * std::log2(c.factor);
    const double start = 20 * fps;
    PeakList query;
    for (const Peak& p : references[1]) {
      if (p.frame < start || p.frame >= start + 6 * fps || !keep(random)) continue;
      const float logBin = float(p.logBin + shift) + jitter(random);
      if (logBin < 0 || logBin > 440) continue;
      query.push_back(Peak{float((p.frame - start) / c.factor) + jitter(random), logBin, 0});
    }
    const PeakList foreign = randomPeaks(99, 6.5, 20, config);
    query.insert(query.end(), foreign.begin(), foreign.end());
    std::sort(query.begin(), query.end(),
              [](const Peak& a, const Peak& b) { return a.frame < b.frame; });

    CountingLookup counting(index);
    HitCollector collector(counting, config);
    std::vector<Hit> hits;
    const std::vector<Landmark> landmarks = queryLandmarks(query, config);
    for (const Landmark& l : landmarks) collector.collect(l, hits);
    ASSERT_FALSE(landmarks.empty());
    EXPECT_LE(counting.lookups, 4 * landmarks.size());

    // Hits of track 1 that line up with the true alignment.
    std::vector<double> speeds, offsets;
    for (const Hit& h : hits) {
      const double expected = start + h.queryFrame * c.factor;
      if (h.track == 1 && std::abs(h.referenceFrame - expected) < 2) {
        speeds.push_back(h.speed);
        offsets.push_back(h.logOffset);
      }
    }
    ASSERT_GE(speeds.size(), 50u);
    std::sort(offsets.begin(), offsets.end());
    EXPECT_NEAR(offsets[offsets.size() / 2], shift, 0.3);
    std::sort(speeds.begin(), speeds.end());
    const double median = speeds[speeds.size() / 2];
    if (!c.pitchKept) {
      // The pitch offset gives the speed, finely.
      EXPECT_NEAR(median, c.factor, 0.003);
    } else if (std::abs(c.factor - 1) > 0.06) {
      // The far target's time gives it, more coarsely. (At a few percent, a triplet shorter than
      // its time rounding can resolve takes the pitch's speed; the alignment's fit over time
      // then measures the tempo.)
      EXPECT_LT(std::abs(median - c.factor), std::abs(median - 1.0));
      EXPECT_NEAR(median, c.factor, 0.03);
    }
  }
}

}  // namespace
}  // namespace kavlo::recognition
