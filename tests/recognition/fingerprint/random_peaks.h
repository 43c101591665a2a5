// Random spectral peaks for the recogniser's matching tests: uniform in time and over the
// log-frequency axis, seeded, sorted by frame as the analysis delivers them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/track_metadata.h"

namespace kavlo::recognition::testing {

inline PeakList randomPeaks(uint32_t seed, double seconds, double perSecond,
                            const FingerprintConfig& c) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> frame(0, float(seconds * c.framesPerSecond()));
  std::uniform_real_distribution<float> logBin(0, 430);
  PeakList peaks(size_t(seconds * perSecond));
  for (Peak& p : peaks) p = Peak{frame(random), logBin(random), 0};
  std::sort(peaks.begin(), peaks.end(),
            [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  return peaks;
}

// count tracks (ids 1, 2, ...) of random peaks, track t from seed firstSeed + t; their peaks are
// also appended to references.
inline std::vector<CatalogTrack> randomTracks(uint32_t count, uint32_t firstSeed, double seconds,
                                              double perSecond, const FingerprintConfig& c,
                                              std::vector<PeakList>& references) {
  std::vector<CatalogTrack> tracks;
  for (uint32_t t = 0; t < count; ++t) {
    CatalogTrack track;
    track.id = t + 1;
    track.peaks = randomPeaks(firstSeed + t, seconds, perSecond, c);
    references.push_back(track.peaks);
    tracks.push_back(std::move(track));
  }
  return tracks;
}

}  // namespace kavlo::recognition::testing
