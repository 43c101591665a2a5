// Offset, speed and skew estimation on synthetic landmark sets: a query made from a stretch of a
// reference track's peaks, moved by a known speed factor and start, thinned and mixed with
// foreign peaks, must align with that track at the right place.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "recognition/fingerprint/fingerprint_index.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/matcher.h"
#include "tests/recognition/fingerprint/random_peaks.h"

namespace kavlo::recognition {
namespace {

using testing::randomPeaks;
using testing::randomTracks;

struct Query {
  PeakList peaks;
};

// The reference stretch [referenceStart, referenceStart + seconds) as heard at speed, starting
// at query time leadSeconds, with jitter, a share of peaks lost and foreign peaks added.
PeakList makeQuery(const PeakList& reference, double referenceStartFrame, double seconds,
                   double speed, double leadSeconds, const FingerprintConfig& c, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> jitter(0, 0.25f);
  std::bernoulli_distribution keep(0.7);
  const double shift = c.binsPerOctave * std::log2(speed);
  const double lead = leadSeconds * c.framesPerSecond();
  PeakList query;
  for (const Peak& p : reference) {
    if (p.frame < referenceStartFrame ||
        p.frame >= referenceStartFrame + seconds * c.framesPerSecond()) {
      continue;
    }
    if (!keep(random)) continue;
    const float frame = float(lead + (p.frame - referenceStartFrame) / speed) + jitter(random);
    const float logBin = float(p.logBin + shift) + jitter(random);
    if (logBin < 0 || logBin > 440) continue;
    query.push_back(Peak{frame, logBin, 0});
  }
  const PeakList foreign = randomPeaks(seed + 1000, leadSeconds + seconds / speed, 40, c);
  query.insert(query.end(), foreign.begin(), foreign.end());
  std::sort(query.begin(), query.end(),
            [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  return query;
}

class AlignmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index =
        std::make_unique<FingerprintIndex>(config, randomTracks(5, 1, 120, 30, config, references));
  }

  Alignment align(const PeakList& query) {
    std::vector<Hit> hits;
    HitCollector collector(*index, config);
    for (const Landmark& l : buildLandmarks(query, config, config.queryFanOut)) {
      collector.collect(l, hits);
    }
    AlignmentScratch alignmentScratch;
    return alignHits(hits, 0, config, alignmentScratch);
  }

  FingerprintConfig config;
  std::vector<PeakList> references;
  std::unique_ptr<FingerprintIndex> index;
};

struct AlignmentCase {
  double speed;
  double referenceStartSeconds;
  double leadSeconds;  // query audio before the track's stretch begins
};

TEST_F(AlignmentTest, RecoversTrackStartSpeedAndSkew) {
  const AlignmentCase cases[] = {
      {1.00, 30.0, 0.0}, {1.04, 12.5, 0.0}, {0.96, 70.0, 0.0}, {1.08, 45.3, 0.0},
      {0.92, 5.0, 0.0},  {1.02, 0.0, 2.0},  {0.98, 90.0, 0.0},
  };
  const double fps = config.framesPerSecond();
  for (const AlignmentCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "speed " << c.speed << " start " << c.referenceStartSeconds
                                      << " lead " << c.leadSeconds);
    const PeakList query = makeQuery(references[2], c.referenceStartSeconds * fps, 8.0, c.speed,
                                     c.leadSeconds, config, 7);
    const Alignment a = align(query);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.track, 2u);
    // The reference frame at query time 0: the stretch's start minus the lead, at speed.
    const double expectedStart = c.referenceStartSeconds * fps - c.leadSeconds * fps * c.speed;
    EXPECT_NEAR(a.referenceStartFrame, expectedStart, 1.0);
    EXPECT_NEAR(a.speed, c.speed, 0.002);
    EXPECT_NEAR(std::exp2(a.logOffset / config.binsPerOctave) - 1, c.speed - 1, 0.002);
    EXPECT_GT(a.confidence, 0.9f);
    EXPECT_LT(a.runnerUp, a.inliers / 3);
    // No other track holds this recording.
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].track, 2u);
  }
}

// The catalog holds track 1 twice more: position 4 is a transcode (peaks jittered, a few lost,
// 40 ms of encoder delay), position 6 a second identical file. A query of that recording is one
// match holding all three, reported from the lowest position, whichever copy aligns best; the
// runner-up that sets its confidence is a different recording.
TEST(Duplicates, CopiesOfOneRecordingAreOneMatchFromTheLowestTrack) {
  const FingerprintConfig config;
  const double fps = config.framesPerSecond();
  std::vector<PeakList> peaks;
  for (uint32_t t = 0; t < 4; ++t) peaks.push_back(randomPeaks(t + 11, 120, 30, config));
  std::mt19937 random(3);
  std::normal_distribution<float> jitter(0, 0.2f);
  std::bernoulli_distribution lost(0.1);
  const float delay = float(0.04 * fps);
  PeakList transcode;
  for (const Peak& p : peaks[1]) {
    if (!lost(random))
      transcode.push_back(Peak{p.frame + delay + jitter(random), p.logBin + jitter(random), 0});
  }
  peaks.push_back(transcode);
  peaks.push_back(randomPeaks(99, 120, 30, config));
  peaks.push_back(peaks[1]);
  std::vector<CatalogTrack> tracks;
  for (size_t t = 0; t < peaks.size(); ++t) {
    CatalogTrack track;
    track.id = int64_t(t + 1);
    track.peaks = peaks[t];
    tracks.push_back(std::move(track));
  }
  const FingerprintIndex index(config, std::move(tracks));
  // Heard from the transcode, so that the copy at position 4 aligns best.
  const PeakList query = makeQuery(transcode, 40 * fps, 8.0, 1.0, 0.0, config, 21);
  std::vector<Hit> hits;
  HitCollector collector(index, config);
  for (const Landmark& l : buildLandmarks(query, config, config.queryFanOut)) {
    collector.collect(l, hits);
  }
  AlignmentScratch alignmentScratch;
  const Alignment a = alignHits(hits, 0, config, alignmentScratch);
  ASSERT_TRUE(a.found);
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].track, 1u);
  EXPECT_EQ(a.items[1].track, 4u);
  EXPECT_EQ(a.items[2].track, 6u);
  EXPECT_NEAR(a.items[0].referenceStartFrame, 40 * fps - delay, 1.0);
  EXPECT_NEAR(a.items[1].referenceStartFrame, 40 * fps, 1.0);
  EXPECT_LT(a.runnerUp, a.evidence / 4);
  EXPECT_GT(a.confidence, 0.9f);
}

// Hits of one track along a time speed with a pitch offset, as the lookups give them: a speed
// change moves both, a tempo change (key lock) the time alone. Chance also lines hits up along a
// time speed whose pitch moved otherwise; no playback does that, so such a fit never matches,
// however short (below the span at which the fitted slope is checked) or long.
TEST(TempoAndPitch, ATempoChangeKeepsThePitchHoweverShortTheFit) {
  struct Case {
    const char* name;
    double timeSpeed;
    double pitchSpeed;
    bool found;
  };
  const Case cases[] = {
      // clang-format off
      {"unchanged",                        1.00, 1.00,  true},
      {"speed +5 %",                       1.05, 1.05,  true},
      {"speed -8 %",                       0.92, 0.92,  true},
      {"tempo +8 %, pitch kept",           1.08, 1.00,  true},
      {"tempo -6 %, pitch within 0.3 %",   0.94, 1.003, true},
      {"tempo +4 %, pitch up 2 %",         1.04, 1.02,  false},
      {"tempo -3 %, pitch down 1 %",       0.97, 0.99,  false},
      {"tempo +6 %, pitch down 4 %",       1.06, 0.96,  false},
      // clang-format on
  };
  const FingerprintConfig config;
  const double fps = config.framesPerSecond();
  for (const Case& c : cases) {
    for (double seconds : {1.2, 5.0}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << seconds << " s");
      std::mt19937 random(5);
      std::uniform_real_distribution<float> jitter(-0.4f, 0.4f);
      const float logOffset = float(config.binsPerOctave * std::log2(c.pitchSpeed));
      std::vector<Hit> hits;
      for (double frame = 0; frame < seconds * fps; frame += 2) {
        const float q = float(frame) + jitter(random);
        hits.push_back(Hit{3, q, float(900 + c.timeSpeed * frame) + jitter(random),
                           logOffset + jitter(random), float(c.timeSpeed)});
      }
      AlignmentScratch scratch;
      const Alignment a = alignHits(hits, 0, config, scratch);
      EXPECT_EQ(a.found, c.found) << "evidence " << a.evidence << " speed " << a.speed;
      if (c.found) {
        EXPECT_NEAR(a.speed, c.timeSpeed, 0.003);
      }
    }
  }
}

TEST_F(AlignmentTest, ForeignPeaksAloneDoNotAlign) {
  for (uint32_t seed : {101u, 202u, 303u}) {
    const Alignment a = align(randomPeaks(seed, 10, 70, config));
    EXPECT_FALSE(a.found) << seed << " inliers " << a.inliers << " confidence " << a.confidence;
  }
}

TEST_F(AlignmentTest, NoHitsGiveNoAlignment) {
  AlignmentScratch scratch;
  const Alignment a = alignHits({}, 0, config, scratch);
  EXPECT_FALSE(a.found);
  EXPECT_EQ(a.inliers, 0);
}

TEST(Confidence, GrowsWithTheMarginOverTheRunnerUpAndStaysInRange) {
  FingerprintConfig config;
  EXPECT_LT(confidenceOf(0, 0, config), 0.01f);
  EXPECT_LT(confidenceOf(12, 6, config), confidenceOf(30, 6, config));
  EXPECT_LT(confidenceOf(30, 20, config), confidenceOf(30, 2, config));
  // Half way where the margin is confidenceMidpoint spreads of the runner-up (12 + 4 = 4 * 4).
  config.confidenceMidpoint = 2.5;
  EXPECT_NEAR(confidenceOf(22, 12, config), 0.5f, 1e-6);
  EXPECT_LE(confidenceOf(100000, 0, config), 1.0f);
  EXPECT_GE(confidenceOf(3, 500, config), 0.0f);
}

}  // namespace
}  // namespace kavlo::recognition
