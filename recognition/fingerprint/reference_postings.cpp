#include "recognition/fingerprint/reference_postings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "recognition/fingerprint/landmarks.h"

namespace kavlo::recognition {
namespace {

// Bumped whenever the hashes or the value layout change meaning.
constexpr int kHashScheme = 1;

}  // namespace

bool packAnchor(const AnchorPlace& place, uint32_t& value) {
  const long frame = std::lround(double(place.frame) * kValueFrameScale);
  const long logBin = std::lround(double(place.logBin) * kValueLogBinScale);
  if (frame < 0 || frame >= (1L << kValueFrameBits)) return false;
  if (logBin < 0 || logBin >= (1L << kValueLogBinBits)) return false;
  value = (uint32_t(frame) << kValueLogBinBits) | uint32_t(logBin);
  return true;
}

AnchorPlace unpackAnchor(uint32_t value) {
  const uint32_t logBin = value & ((1u << kValueLogBinBits) - 1);
  return AnchorPlace{float(double(value >> kValueLogBinBits) / kValueFrameScale),
                     float(double(logBin) / kValueLogBinScale)};
}

void referencePostings(const PeakList& peaks, const FingerprintConfig& config,
                       std::vector<Posting>& out) {
  out.clear();
  const LandmarkHasher hasher(config);
  const std::vector<Landmark> landmarks = buildLandmarks(peaks, config, config.referenceFanOut);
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
    uint32_t value = 0;
    if (!packAnchor(AnchorPlace{landmarks[i].anchorFrame, landmarks[i].anchorLogBin}, value)) {
      continue;
    }
    out.push_back(Posting{hashes[i], value});
  }
}

std::string postingSettingsKey(const FingerprintConfig& c) {
  char text[400];
  std::snprintf(text, sizeof text,
                "scheme=%d value=%d/%d rate=%d fft=%d hop=%d min=%.1f max=%.1f bpo=%.2f"
                " pair=%d-%d/%d fan=%d repeats=%d step=%.2f bucket=%.2f speed=%.3f",
                kHashScheme, kValueFrameBits, kValueLogBinBits, c.sampleRate, c.fftSize, c.hopSize,
                c.minFrequencyHz, c.maxFrequencyHz, c.binsPerOctave, c.minPairFrames,
                c.maxPairFrames, c.maxPairLogBins, c.referenceFanOut, c.maxHashRepeatsPerTrack,
                c.pairLogBinStep, c.anchorBucketLogBins, c.maxSpeedChange);
  return text;
}

}  // namespace kavlo::recognition
