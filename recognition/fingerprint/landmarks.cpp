#include "recognition/fingerprint/landmarks.h"

#include <algorithm>
#include <cmath>

namespace kavlo::recognition {
namespace {

// How far a peak's log frequency may stray from where the speed change alone puts it.
constexpr double kAnchorJitterLogBins = 0.5;
// How far a peak's frame may stray from where the speed or tempo change alone puts it.
constexpr double kTimeJitterFrames = 0.4;

}  // namespace

LandmarkBuilder::LandmarkBuilder(const FingerprintConfig& config, int fanOut, int maxTriplets,
                                 double zoneFrames, int strongPerBand)
    : config_(config),
      fanOut_(std::max(2, fanOut)),
      maxTriplets_(maxTriplets),
      zoneFrames_(zoneFrames > 0 ? zoneFrames : config.maxPairFrames),
      strongPerBand_(strongPerBand) {
  const double maxLogBin =
      config.binsPerOctave * std::log2(config.maxFrequencyHz / config.minFrequencyHz);
  bandWidth_ = maxLogBin / std::max(1, config.frequencyBands);
}

void LandmarkBuilder::addPeak(const Peak& peak, std::vector<Landmark>& out) {
  if (strongPerBand_ <= 0) {
    addStrongPeak(peak, out);
    return;
  }
  // The tile the peak picker found the peak in (its frame moves at most half a frame).
  const int64_t tile = int64_t(std::floor((peak.frame + 0.5) / config_.tileFrames));
  if (tile != tile_) {
    releaseTile(out);
    tile_ = tile;
  }
  tilePeaks_.push_back(peak);
}

void LandmarkBuilder::releaseTile(std::vector<Landmark>& out) {
  if (tilePeaks_.empty()) return;
  auto band = [&](const Peak& p) {
    return std::clamp(int(p.logBin / bandWidth_), 0, config_.frequencyBands - 1);
  };
  // Strongest first within each band; keep the first strongPerBand of each, in frame order.
  std::stable_sort(tilePeaks_.begin(), tilePeaks_.end(), [&](const Peak& a, const Peak& b) {
    return band(a) != band(b) ? band(a) < band(b) : a.strength > b.strength;
  });
  size_t kept = 0;
  int keptInBand = 0;
  for (size_t i = 0; i < tilePeaks_.size(); ++i) {
    if (i == 0 || band(tilePeaks_[i]) != band(tilePeaks_[i - 1])) keptInBand = 0;
    if (keptInBand++ < strongPerBand_) tilePeaks_[kept++] = tilePeaks_[i];
  }
  tilePeaks_.resize(kept);
  std::stable_sort(tilePeaks_.begin(), tilePeaks_.end(),
                   [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  for (const Peak& p : tilePeaks_) addStrongPeak(p, out);
  tilePeaks_.clear();
}

void LandmarkBuilder::emit(const Anchor& anchor, std::vector<Landmark>& out) const {
  // Pairs of targets in the order (1,2), (1,3), (2,3), (1,4), ...: the nearest targets first,
  // so that a bounded reference anchor keeps the triplets most likely to survive in a query.
  int emitted = 0;
  const int n = int(anchor.targets.size());
  for (int far = 1; far < n; ++far) {
    for (int near = 0; near < far; ++near) {
      if (maxTriplets_ > 0 && emitted >= maxTriplets_) return;
      const Peak& a = anchor.targets[size_t(near)];
      const Peak& b = anchor.targets[size_t(far)];
      const double step = config_.pairLogBinStep;
      out.push_back(Landmark{anchor.peak.frame, anchor.peak.logBin,
                             int(std::lround((a.logBin - anchor.peak.logBin) / step)),
                             int(std::lround((b.logBin - anchor.peak.logBin) / step)),
                             a.frame - anchor.peak.frame, b.frame - anchor.peak.frame});
      ++emitted;
    }
  }
}

void LandmarkBuilder::addStrongPeak(const Peak& peak, std::vector<Landmark>& out) {
  while (!anchors_.empty() && peak.frame - anchors_.front().peak.frame > zoneFrames_) {
    emit(anchors_.front(), out);
    anchors_.pop_front();
  }
  for (Anchor& anchor : anchors_) {
    if (int(anchor.targets.size()) >= fanOut_) continue;
    const float frames = peak.frame - anchor.peak.frame;
    const float logBins = peak.logBin - anchor.peak.logBin;
    if (frames < config_.minPairFrames || std::abs(logBins) > config_.maxPairLogBins) continue;
    anchor.targets.push_back(peak);
  }
  // Anchors whose targets are complete go out at once, in frame order.
  while (!anchors_.empty() && int(anchors_.front().targets.size()) >= fanOut_) {
    emit(anchors_.front(), out);
    anchors_.pop_front();
  }
  anchors_.push_back(Anchor{peak, {}});
}

void LandmarkBuilder::flush(std::vector<Landmark>& out) {
  releaseTile(out);
  for (const Anchor& anchor : anchors_) emit(anchor, out);
  anchors_.clear();
}

std::vector<Landmark> buildLandmarks(const PeakList& peaks, const FingerprintConfig& config,
                                     int fanOut, int maxTriplets, double zoneFrames,
                                     int strongPerBand) {
  std::vector<Landmark> landmarks;
  landmarks.reserve(peaks.size() * size_t(maxTriplets > 0 ? maxTriplets : fanOut));
  LandmarkBuilder builder(config, fanOut, maxTriplets, zoneFrames, strongPerBand);
  for (const Peak& peak : peaks) builder.addPeak(peak, landmarks);
  builder.flush(landmarks);
  return landmarks;
}

std::vector<Landmark> referenceLandmarks(const PeakList& peaks, const FingerprintConfig& config) {
  return buildLandmarks(peaks, config, config.referenceFanOut, config.referenceTriplets, 0,
                        config.referenceLandmarkPeaksPerBand);
}

LandmarkHasher::LandmarkHasher(const FingerprintConfig& config) : config_(config) {
  maxShiftLogBins_ = config.binsPerOctave * std::log2(1 + config.maxSpeedChange);
  // A band at least as wide as every shift the speed range allows (both ways), so that a query
  // anchor reaches at most two bands.
  bandWidth_ = std::max(config.anchorBucketLogBins, 2 * (maxShiftLogBins_ + kAnchorJitterLogBins));
  const double maxLogBin =
      config.binsPerOctave * std::log2(config.maxFrequencyHz / config.minFrequencyHz);
  bandCount_ = int(std::floor(maxLogBin / bandWidth_)) + 2;
  logStepMax_ = int(std::ceil(config.maxPairLogBins / config.pairLogBinStep)) + 1;
  steps_ = 2 * logStepMax_ + 1;
  hashCount_ = uint32_t(bandCount_) * uint32_t(steps_) * uint32_t(steps_) *
               uint32_t(std::max(1, config.timeRatioLevels));
}

uint32_t LandmarkHasher::pack(int band, int nearStep, int farStep, int level) const {
  band = std::clamp(band, 0, bandCount_ - 1);
  nearStep = std::clamp(nearStep, -logStepMax_, logStepMax_) + logStepMax_;
  farStep = std::clamp(farStep, -logStepMax_, logStepMax_) + logStepMax_;
  const int levels = std::max(1, config_.timeRatioLevels);
  level = std::clamp(level, 0, levels - 1);
  return ((uint32_t(band) * uint32_t(steps_) + uint32_t(nearStep)) * uint32_t(steps_) +
          uint32_t(farStep)) *
             uint32_t(levels) +
         uint32_t(level);
}

uint32_t LandmarkHasher::referenceHash(const Landmark& l) const {
  const double ratio = l.farFrames > 0 ? double(l.nearFrames) / l.farFrames : 1.0;
  return pack(int(std::floor(l.anchorLogBin / bandWidth_)), l.nearLogStep, l.farLogStep,
              int(std::floor(ratio * config_.timeRatioLevels)));
}

uint32_t LandmarkHasher::referenceValue(const Landmark& l) const {
  const int64_t frame = std::max<int64_t>(0, std::llround(l.anchorFrame));
  if (frame >= (int64_t(1) << kFrameBits)) return kNoValue;
  const double band = std::floor(l.anchorLogBin / bandWidth_);
  const double within = (l.anchorLogBin - band * bandWidth_) / bandWidth_;
  const int logLevels = 1 << kLogBits;
  const int log = std::clamp(int(std::floor(within * logLevels)), 0, logLevels - 1);
  const int far = std::clamp(int(std::lround(2 * l.farFrames)), 0, (1 << kFarBits) - 1);
  return (uint32_t(frame) << (kLogBits + kFarBits)) | (uint32_t(log) << kFarBits) | uint32_t(far);
}

ReferencePoint LandmarkHasher::unpack(uint32_t hash, uint32_t value) const {
  const uint32_t perBand = uint32_t(steps_) * uint32_t(steps_) *
                           uint32_t(std::max(1, config_.timeRatioLevels));
  const double band = double(hash / perBand);
  const uint32_t log = (value >> kFarBits) & ((1u << kLogBits) - 1);
  ReferencePoint p;
  p.frame = float(value >> (kLogBits + kFarBits));
  p.logBin = float((band + (double(log) + 0.5) / double(1 << kLogBits)) * bandWidth_);
  p.farFrames = float(value & ((1u << kFarBits) - 1)) * 0.5f;
  return p;
}

void LandmarkHasher::queryHashes(const Landmark& l, std::vector<uint32_t>& out) const {
  // The reference anchor lies within the speed range's shift of the query anchor: one band, or
  // two when that range crosses a band edge.
  const double reach = maxShiftLogBins_ + kAnchorJitterLogBins;
  const int firstBand = std::max(0, int(std::floor((l.anchorLogBin - reach) / bandWidth_)));
  const int lastBand =
      std::min(bandCount_ - 1, int(std::floor((l.anchorLogBin + reach) / bandWidth_)));
  // The time ratio is the same at any speed or tempo; only peak jitter moves it, so a ratio near
  // a level edge probes the level next to it as well.
  const int levels = std::max(1, config_.timeRatioLevels);
  const double ratio = l.farFrames > 0 ? double(l.nearFrames) / l.farFrames : 1.0;
  const double slack = kTimeJitterFrames * (1 + ratio) / std::max(1.0f, l.farFrames);
  const int level = std::clamp(int(std::floor(ratio * levels)), 0, levels - 1);
  const double position = ratio * levels - level;  // within the level, [0, 1)
  int other = level;
  if (position < 1 - position) {
    if (position < slack * levels) other = level - 1;
  } else if (1 - position < slack * levels) {
    other = level + 1;
  }
  if (other < 0 || other >= levels) other = level;
  for (int band = firstBand; band <= lastBand; ++band) {
    out.push_back(pack(band, l.nearLogStep, l.farLogStep, level));
    if (other != level) out.push_back(pack(band, l.nearLogStep, l.farLogStep, other));
  }
}

}  // namespace kavlo::recognition
