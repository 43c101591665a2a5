// The chance model behind the match threshold: its Poisson tail, a bar that rises with the
// number of tracks that draw hits and with the hits they draw, and alignments judged against
// it: one evidence count that passes in a small catalog does not in a large one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "recognition/fingerprint/matcher.h"
#include "recognition/fingerprint/null_model.h"

namespace kavlo::recognition {
namespace {

TEST(PoissonTail, AgreesWithTheDirectSum) {
  for (double lambda : {1e-4, 0.01, 0.3, 2.0, 9.0}) {
    for (int k : {0, 1, 3, 8, 20}) {
      double expected = 0;
      for (int i = k; i < k + 300; ++i) {
        expected += std::exp(-lambda + i * std::log(lambda) - std::lgamma(i + 1));
      }
      EXPECT_NEAR(poissonTail(lambda, k) / expected, 1.0, 1e-6) << lambda << " " << k;
    }
  }
  EXPECT_EQ(poissonTail(0.0, 3), 0.0);
  EXPECT_EQ(poissonTail(0.5, 0), 1.0);
}

CatalogStatistics catalogOf(uint64_t tracks, double secondsEach) {
  return CatalogStatistics{tracks, double(tracks) * secondsEach};
}

// The model's own bar, without the floor of minEvidence, for hits looked up over the whole speed
// range (plain hashing, whatever the build's default).
FingerprintConfig modelOnly() {
  FingerprintConfig config;
  config.minEvidence = 1;
  config.guidedPairs = false;
  return config;
}

TEST(NullModel, TheBarRisesWithTheTracksThatDrawHitsAndWithTheirHits) {
  const FingerprintConfig config = modelOnly();
  const NullModel model(config, catalogOf(5000, 200));
  const std::vector<uint32_t> few(10, 600), many(5000, 600), noisy(5000, 2000);
  const int small = model.evidenceThreshold(few);
  const int large = model.evidenceThreshold(many);
  EXPECT_GE(small, config.minEvidence);
  EXPECT_GT(large, small);
  EXPECT_GT(model.evidenceThreshold(noisy), large);
  // The expected count of chance alignments falls as the evidence asked for rises, and the
  // threshold is the first count where it drops below the odds allowed.
  EXPECT_GT(model.chanceAlignments(many, large - 1), config.falseMatchOdds);
  EXPECT_LE(model.chanceAlignments(many, large), config.falseMatchOdds);
  EXPECT_LT(model.chanceAlignments(many, large + 2), model.chanceAlignments(many, large));
  // No hits, no chance alignments; a track cannot hold more evidence than it drew hits.
  EXPECT_EQ(model.chanceAlignments({}, 5), 0.0);
  EXPECT_EQ(model.chanceAlignments(std::vector<uint32_t>{4}, 5), 0.0);
}

// A query's hits under the chance hypothesis: each track of the catalog draws hitsPerTrack hits
// at random reference times and frequency offsets; one track also holds a true alignment of
// `evidence` hits at distinct query moments.
std::vector<Hit> chanceHits(uint32_t tracks, uint32_t hitsPerTrack, double trackFrames,
                            int evidence, const FingerprintConfig& c, uint32_t seed) {
  std::mt19937 random(seed);
  const double windowFrames = 10 * c.framesPerSecond();
  const float maxShift = float(c.binsPerOctave * std::log2(1 + c.maxSpeedChange));
  std::uniform_real_distribution<float> query(0, float(windowFrames));
  std::uniform_real_distribution<float> reference(0, float(trackFrames));
  std::uniform_real_distribution<float> offset(-maxShift, maxShift);
  std::vector<Hit> hits;
  for (uint32_t t = 0; t < tracks; ++t) {
    for (uint32_t h = 0; h < hitsPerTrack; ++h) {
      const float o = offset(random);
      hits.push_back(
          Hit{t, query(random), reference(random), o, float(std::exp2(o / c.binsPerOctave))});
    }
  }
  for (int i = 0; i < evidence; ++i) {
    const float q = float(i) * float(windowFrames) / float(evidence);
    hits.push_back(Hit{tracks / 2, q, 1000.0f + q, 0.0f, 1.0f});
  }
  return hits;
}

TEST(NullModel, TheSameEvidenceThatMatchesInASmallCatalogIsChanceInALargeOne) {
  // One dispersion for both catalogs: the bar's rise with the catalog is what this shows (a
  // query's own dispersion moves both bars alike; see the next test).
  FingerprintConfig config;
  config.minChanceCellShare = config.chanceCellShare;
  // Short tracks drawing many hits each (a noisy query), so that chance reaches far.
  const double seconds = 10;
  const double frames = seconds * config.framesPerSecond();
  const uint32_t perTrack = 300;
  const NullModel small(config, catalogOf(20, seconds));
  const NullModel large(config, catalogOf(2000, seconds));
  const int smallBar = small.evidenceThreshold(std::vector<uint32_t>(20, perTrack));
  const int largeBar = large.evidenceThreshold(std::vector<uint32_t>(2000, perTrack));
  ASSERT_LT(smallBar + 1, largeBar);
  AlignmentScratch scratch;
  auto judge = [&](uint32_t tracks, const NullModel& model, int evidence) {
    const std::vector<Hit> hits = chanceHits(tracks, perTrack, frames, evidence, config, 5);
    AlignmentContext context;
    context.nullModel = &model;
    return alignHits(hits, 0, config, scratch, context);
  };
  const Alignment inSmall = judge(20, small, smallBar + 1);
  EXPECT_TRUE(inSmall.found) << inSmall.evidence << " chance " << inSmall.chanceAlignments;
  EXPECT_EQ(inSmall.track, 10u);
  const Alignment inLarge = judge(2000, large, smallBar + 1);
  EXPECT_FALSE(inLarge.found) << inLarge.evidence << " chance " << inLarge.chanceAlignments;
  EXPECT_GT(inLarge.chanceAlignments, config.falseMatchOdds);
  EXPECT_TRUE(judge(2000, large, largeBar + 2).found);
  // Chance alone never passes either bar.
  EXPECT_FALSE(judge(20, small, 0).found);
  EXPECT_FALSE(judge(2000, large, 0).found);
}

TEST(NullModel, AQueryWhoseChanceScattersEvenlyMeetsALowerBarButNeverBelowTheFloor) {
  const FingerprintConfig config;
  const NullModel model(config, catalogOf(500, 200));
  const std::vector<uint32_t> hits(500, 3000);
  // The evidence of chance alignments the model expects at most twice at the configured
  // dispersion.
  int expected = 1;
  while (model.chanceAlignments(hits, expected) > 2) ++expected;
  // A runner-up that high or higher: music on music, the configured share holds.
  EXPECT_DOUBLE_EQ(model.cellShareOf(hits, expected), config.chanceCellShare);
  EXPECT_DOUBLE_EQ(model.cellShareOf(hits, expected + 5), config.chanceCellShare);
  // A lower one: the share falls, and the bar with it, down to the floor.
  const double lower = model.cellShareOf(hits, expected - 2);
  EXPECT_LT(lower, config.chanceCellShare);
  EXPECT_GE(lower, config.minChanceCellShare);
  EXPECT_LT(model.evidenceThreshold(hits, lower), model.evidenceThreshold(hits));
  EXPECT_DOUBLE_EQ(model.cellShareOf(hits, 1), config.minChanceCellShare);
}

}  // namespace
}  // namespace kavlo::recognition
