// Peak picking and landmark hashing on synthetic spectra and signals whose peaks are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include "recognition/dsp/short_time_fourier.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/peak_picker.h"
#include "recognition/fingerprint/reference_fingerprinter.h"
#include "synthetic_music.h"

namespace kavlo::recognition {
namespace {

constexpr float kQuiet = -100.0f;

// A pair landmark: the anchor and its one target (held as the far target).
Landmark pairLandmark(float frame, float logBin, int logStep, float frames) {
  return Landmark{frame, logBin, 0, logStep, 0, frames};
}

struct PlacedPeak {
  int frame;
  int bin;
  float db;
};

// Runs the picker over frames of a flat quiet spectrum with the given single-bin peaks.
PeakList pickFromSpectrum(const FingerprintConfig& config, int quota, int frameCount,
                          const std::vector<PlacedPeak>& placed) {
  PeakPicker picker(config, quota);
  const int bins = config.fftSize / 2 + 1;
  PeakList peaks;
  for (int f = 0; f < frameCount; ++f) {
    std::vector<float> frame(size_t(bins), kQuiet);
    for (const PlacedPeak& p : placed) {
      if (p.frame == f) frame[size_t(p.bin)] = p.db;
    }
    picker.addFrame(frame.data(), bins, peaks);
  }
  picker.flush(peaks);
  return peaks;
}

TEST(PeakPicker, FindsPlacedPeaksAtTheirFrameAndFrequency) {
  FingerprintConfig config;
  PeakPicker axis(config, 1);
  const std::vector<PlacedPeak> placed = {{5, 40, -20}, {9, 200, -30}, {30, 120, -25}};
  const PeakList peaks = pickFromSpectrum(config, 4, 64, placed);
  ASSERT_EQ(peaks.size(), placed.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    EXPECT_FLOAT_EQ(peaks[i].frame, float(placed[i].frame));
    EXPECT_NEAR(peaks[i].logBin, axis.logBinOfSpectrumBin(placed[i].bin), 1e-3);
    EXPECT_FLOAT_EQ(peaks[i].strength, placed[i].db);
  }
  EXPECT_TRUE(std::is_sorted(peaks.begin(), peaks.end(),
                             [](const Peak& a, const Peak& b) { return a.frame < b.frame; }));
}

TEST(PeakPicker, KeepsOnlyTheStrongestPeaksOfATileBandAndNeighbourhood) {
  FingerprintConfig config;
  // Six separated peaks in one tile and one band, quota two: the two loudest stay.
  std::vector<PlacedPeak> placed;
  for (int i = 0; i < 6; ++i) placed.push_back({1 + 2 * i, 100 + 12 * i, -40.0f + float(i)});
  // A weaker peak right next to a stronger one in time is masked by it.
  placed.push_back({40, 300, -10});
  placed.push_back({41, 300, -12});
  // Below the floor: never a peak.
  placed.push_back({50, 150, config.peakFloorDb - 1});
  const PeakList peaks = pickFromSpectrum(config, 2, 80, placed);
  ASSERT_EQ(peaks.size(), 3u);
  EXPECT_FLOAT_EQ(peaks[0].strength, -36.0f);
  EXPECT_FLOAT_EQ(peaks[1].strength, -35.0f);
  EXPECT_FLOAT_EQ(peaks[2].strength, -10.0f);
  // Interpolated towards its strong later neighbour: between frames 40 and 40.5.
  EXPECT_GT(peaks[2].frame, 40.0f);
  EXPECT_LE(peaks[2].frame, 40.5f);
}

TEST(PeakPicker, SineThroughTheSpectrumLandsOnItsLogFrequency) {
  FingerprintConfig config;
  const PeakPicker axis(config, 1);
  for (double hz : {220.0, 1000.0, 2750.0}) {
    std::vector<float> tone(size_t(config.sampleRate * 2));
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / config.sampleRate));
    }
    ReferenceFingerprinter fingerprinter(config);
    ASSERT_TRUE(fingerprinter.feed(tone.data(), tone.size(), 1, config.sampleRate));
    const PeakList peaks = fingerprinter.finish();
    ASSERT_FALSE(peaks.empty()) << hz;
    const double expected = config.binsPerOctave * std::log2(hz / config.minFrequencyHz);
    for (const Peak& peak : peaks) EXPECT_NEAR(peak.logBin, expected, 0.3) << hz;
  }
}

TEST(PeakPicker, SilenceHasNoPeaks) {
  FingerprintConfig config;
  std::vector<float> silence(size_t(config.sampleRate * 3), 0.0f);
  ReferenceFingerprinter fingerprinter(config);
  ASSERT_TRUE(fingerprinter.feed(silence.data(), silence.size(), 1, config.sampleRate));
  EXPECT_TRUE(fingerprinter.finish().empty());
}

// A query looks for the reference's peaks among its own: on the same audio, a query's picker keeps
// every peak a reference's keeps, and no more than its quota in any tile and band.
TEST(PeakPicker, AQuerysPeaksHoldTheReferencesPeaksWithinItsQuota) {
  const FingerprintConfig config;
  ASSERT_GT(config.queryPeaksPerBand, config.referencePeaksPerBand);
  const std::vector<float> music = testing::synthesiseMusic(5, 8.0, config.sampleRate);
  ReferenceFingerprinter fingerprinter(config);
  ASSERT_TRUE(fingerprinter.feed(music.data(), music.size(), 1, config.sampleRate));
  const PeakList reference = fingerprinter.finish();
  ASSERT_GT(reference.size(), 100u);

  Spectrogram spectrogram(config);
  PeakPicker picker(config, config.queryPeaksPerBand);
  PeakList query;
  spectrogram.push(music.data(), music.size(),
                   [&](const float* db, int bins) { picker.addFrame(db, bins, query); });
  picker.flush(query);
  for (const Peak& r : reference) {
    EXPECT_TRUE(
        std::any_of(query.begin(), query.end(),
                    [&](const Peak& q) { return q.frame == r.frame && q.logBin == r.logBin; }))
        << "reference peak at frame " << r.frame << ", log bin " << r.logBin;
  }
  EXPECT_GT(query.size(), reference.size());
  const double bandWidth = config.binsPerOctave *
                           std::log2(config.maxFrequencyHz / config.minFrequencyHz) /
                           config.frequencyBands;
  std::map<std::pair<int, int>, int> perTileAndBand;
  for (const Peak& q : query) {
    const int tile = int(std::floor(q.frame + 0.5f)) / config.tileFrames;
    const int band = std::clamp(int(q.logBin / bandWidth), 0, config.frequencyBands - 1);
    ++perTileAndBand[{tile, band}];
  }
  for (const auto& [place, count] : perTileAndBand) {
    EXPECT_LE(count, config.queryPeaksPerBand)
        << "tile " << place.first << " band " << place.second;
  }
}

TEST(Landmarks, PairEachAnchorWithItsFirstTargetsInsideTheZone) {
  FingerprintConfig config;
  config.maxPairFrames = 10;
  config.maxPairLogBins = 20;
  const PeakList peaks = {{0, 100, 0}, {2, 110, 0}, {3, 150, 0},    // 150: outside the band
                          {5, 95, 0},  {8, 105, 0}, {20, 100, 0}};  // 20: too late for 0
  const std::vector<Landmark> landmarks = buildLandmarks(peaks, config, 2);
  auto has = [&](float anchor, float dt) {
    return std::any_of(landmarks.begin(), landmarks.end(), [&](const Landmark& l) {
      return l.anchorFrame == anchor && l.farFrames == dt;
    });
  };
  // Anchor 0: first two targets in its zone are frames 2 and 5 (frame 3 is too far up).
  EXPECT_TRUE(has(0, 2));
  EXPECT_TRUE(has(0, 5));
  EXPECT_FALSE(has(0, 8));
  EXPECT_FALSE(has(0, 3));
  EXPECT_TRUE(has(5, 3));
  EXPECT_FALSE(has(8, 12));  // 12 frames apart: beyond maxPairFrames
  for (const Landmark& l : landmarks) {
    EXPECT_GE(l.farFrames, config.minPairFrames);
    EXPECT_LE(l.farFrames, config.maxPairFrames);
  }
}

// A speed change moves every log frequency by the same amount and scales time differences: the
// query's probe hashes must include the reference hash across the whole speed range.
TEST(Landmarks, QueryHashesCoverTheReferenceHashUnderSpeedChanges) {
  FingerprintConfig config;
  const LandmarkHasher hasher(config);
  std::vector<uint32_t> probes;
  int covered = 0, total = 0;
  for (double speed : {0.92, 0.96, 0.98, 1.0, 1.02, 1.04, 1.08}) {
    const double shift = config.binsPerOctave * std::log2(speed);
    for (float anchorLogBin : {5.0f, 100.0f, 233.3f, 400.0f}) {
      for (float dt : {1.0f, 4.0f, 13.0f, 30.0f}) {
        for (int step : {-30, -1, 0, 7, 39}) {
          const Landmark reference = pairLandmark(0, anchorLogBin, step, dt);
          const Landmark query = pairLandmark(0, float(anchorLogBin + shift), step, dt / speed);
          probes.clear();
          hasher.queryHashes(query, probes);
          ++total;
          if (std::count(probes.begin(), probes.end(), hasher.referenceHash(reference)) == 1) {
            ++covered;
          }
        }
      }
    }
  }
  EXPECT_EQ(covered, total);
}

TEST(Landmarks, DifferentPairsHashApart) {
  FingerprintConfig config;
  const LandmarkHasher hasher(config);
  const Landmark base = pairLandmark(0, 100, 5, 10);
  EXPECT_NE(hasher.referenceHash(base), hasher.referenceHash(pairLandmark(0, 100, 6, 10)));
  EXPECT_NE(hasher.referenceHash(base), hasher.referenceHash(pairLandmark(0, 100, 5, 11)));
  EXPECT_NE(hasher.referenceHash(base), hasher.referenceHash(pairLandmark(0, 200, 5, 10)));
  EXPECT_LT(hasher.referenceHash(pairLandmark(0, 440, 40, 31)), hasher.hashCount());
}

}  // namespace
}  // namespace kavlo::recognition
