#include "recognition/fingerprint/reference_postings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "recognition/fingerprint/landmarks.h"

namespace kavlo::recognition {
namespace {

// The mark a settings key of both kinds carries.
constexpr std::string_view kBothKindsMark = " kinds=pairs+triplets";

// Bumped whenever the hashes or the value layout change meaning. Scheme 2: the value holds the
// anchor's log bin within its bucket or band and the far target's time; landmarkPeaks (in the key)
// tells pairs from triplets. Scheme 3: a pair's value holds its log bin in 3 bits and no time.
// Scheme 4: the anchor frame in whole frames.
constexpr int kHashScheme = 4;

}  // namespace

namespace {

void postingsOfKind(const PeakList& peaks, const FingerprintConfig& config, uint32_t hashBase,
                    std::vector<Posting>& out) {
  const LandmarkHasher hasher(config);
  const std::vector<Landmark> landmarks = referenceLandmarks(peaks, config);
  std::vector<uint32_t> sorted;
  sorted.reserve(landmarks.size());
  for (const Landmark& l : landmarks) sorted.push_back(hasher.referenceHash(l));
  std::vector<uint32_t> hashes = sorted;
  std::sort(sorted.begin(), sorted.end());
  // A hash that recurs more than maxHashRepeatsPerTrack times in the track says little about
  // where in it a query lies.
  for (size_t i = 0; i < landmarks.size(); ++i) {
    const auto range = std::equal_range(sorted.begin(), sorted.end(), hashes[i]);
    if (range.second - range.first > config.maxHashRepeatsPerTrack) continue;
    const uint32_t value = hasher.referenceValue(landmarks[i]);
    if (value == LandmarkHasher::kNoValue) continue;
    out.push_back(Posting{hashBase + hashes[i], value});
  }
}

}  // namespace

FingerprintConfig pairSettings(const FingerprintConfig& config) {
  FingerprintConfig c = config;
  c.landmarkPeaks = 2;
  return c;
}

FingerprintConfig tripletSettings(const FingerprintConfig& config) {
  FingerprintConfig c = config;
  c.landmarkPeaks = 3;
  return c;
}

uint32_t tripletHashBase(const FingerprintConfig& config) {
  return LandmarkHasher(pairSettings(config)).hashCount();
}

namespace {

// The same bar as the hit collection's, for one kind of hash.
uint64_t barOfKind(const FingerprintConfig& kind, const FingerprintConfig& config,
                   uint64_t postings) {
  if (!(config.stopListFactor > 0)) return UINT64_MAX;
  const double mean = double(postings) / double(std::max(1u, LandmarkHasher(kind).hashCount()));
  return uint64_t(
      std::max(double(std::max(0, config.stopListFloor)), config.stopListFactor * mean));
}

}  // namespace

StopListBar::StopListBar(const FingerprintConfig& config, uint64_t catalogPostings) {
  if (!config.guidedPairs) {
    low_ = high_ = barOfKind(config, config, catalogPostings);
    return;
  }
  tripletBase_ = tripletHashBase(config);
  low_ = barOfKind(pairSettings(config), config, catalogPostings);
  high_ = barOfKind(tripletSettings(config), config, catalogPostings);
}

void referencePostings(const PeakList& peaks, const FingerprintConfig& config,
                       std::vector<Posting>& out) {
  out.clear();
  if (!config.guidedPairs) {
    postingsOfKind(peaks, config, 0, out);
    return;
  }
  postingsOfKind(peaks, pairSettings(config), 0, out);
  postingsOfKind(peaks, tripletSettings(config), tripletHashBase(config), out);
}

std::string postingSettingsKey(const FingerprintConfig& c) {
  char text[512];
  std::snprintf(text, sizeof text,
                "scheme=%d value=%d/%d/%d rate=%d fft=%d hop=%d min=%.1f max=%.1f bpo=%.2f"
                " landmark=%d zone=%d-%d/%d fan=%d/%d/%d repeats=%d step=%.2f bucket=%.2f"
                " band=%.2f ratio=%d speed=%.3f",
                kHashScheme, LandmarkHasher::kFrameBits, LandmarkHasher::kLogBits,
                LandmarkHasher::kFarBits, c.sampleRate, c.fftSize, c.hopSize, c.minFrequencyHz,
                c.maxFrequencyHz, c.binsPerOctave, c.landmarkPeaks, c.minPairFrames,
                c.maxPairFrames, c.maxPairLogBins, c.referenceFanOut, c.referenceTripletTargets,
                c.referenceTriplets, c.maxHashRepeatsPerTrack, c.pairLogBinStep,
                c.anchorBucketLogBins, c.tripletBandLogBins, c.timeRatioLevels, c.maxSpeedChange);
  // Both kinds in one index; a key without this is an index of one kind.
  if (c.guidedPairs) return std::string(text) + std::string(kBothKindsMark);
  return text;
}

const char* hashingName(Hashing hashing) {
  return hashing == Hashing::kGuided ? "guided" : "pairs";
}

std::optional<Hashing> parseHashing(std::string_view name) {
  if (name == "pairs") return Hashing::kPairs;
  if (name == "guided") return Hashing::kGuided;
  return std::nullopt;
}

Hashing hashingOf(const FingerprintConfig& config) {
  return config.guidedPairs ? Hashing::kGuided : Hashing::kPairs;
}

FingerprintConfig withHashing(FingerprintConfig config, Hashing hashing) {
  config.guidedPairs = hashing == Hashing::kGuided;
  return config;
}

Hashing hashingOfSettingsKey(std::string_view key) {
  return key.find(kBothKindsMark) != std::string_view::npos ? Hashing::kGuided : Hashing::kPairs;
}

}  // namespace kavlo::recognition
