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
                                 double zoneFrames)
    : config_(config),
      fanOut_(std::max(1, fanOut)),
      maxTriplets_(maxTriplets),
      zoneFrames_(zoneFrames > 0 ? zoneFrames : config.maxPairFrames) {}

LandmarkBuilder LandmarkBuilder::forQuery(const FingerprintConfig& config) {
  const bool triplets = config.landmarkPeaks == 3;
  return LandmarkBuilder(config, triplets ? config.queryTripletTargets : config.queryFanOut, 0,
                         config.queryZoneFrames());
}

LandmarkBuilder LandmarkBuilder::forReference(const FingerprintConfig& config) {
  const bool triplets = config.landmarkPeaks == 3;
  return LandmarkBuilder(config, triplets ? config.referenceTripletTargets : config.referenceFanOut,
                         triplets ? config.referenceTriplets : 0, config.maxPairFrames);
}

void LandmarkBuilder::emit(const Anchor& anchor, std::vector<Landmark>& out) const {
  const double step = config_.pairLogBinStep;
  auto logStep = [&](const Peak& p) {
    return int(std::lround((p.logBin - anchor.peak.logBin) / step));
  };
  if (config_.landmarkPeaks != 3) return;  // pairs go out as their targets arrive
  // Pairs of targets in the order (1,2), (1,3), (2,3), (1,4), ...: the nearest targets first,
  // so that a bounded reference anchor keeps the triplets most likely to survive in a query.
  int emitted = 0;
  const size_t n = anchor.targets.size();
  for (size_t far = 1; far < n; ++far) {
    for (size_t near = 0; near < far; ++near) {
      if (maxTriplets_ > 0 && emitted >= maxTriplets_) return;
      const Peak& a = anchor.targets[near];
      const Peak& b = anchor.targets[far];
      out.push_back(Landmark{anchor.peak.frame, anchor.peak.logBin, logStep(a), logStep(b),
                             a.frame - anchor.peak.frame, b.frame - anchor.peak.frame});
      ++emitted;
    }
  }
}

void LandmarkBuilder::addPeak(const Peak& peak, std::vector<Landmark>& out) {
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
    if (config_.landmarkPeaks != 3) {
      out.push_back(Landmark{anchor.peak.frame, anchor.peak.logBin, 0,
                             int(std::lround(logBins / config_.pairLogBinStep)), 0, frames});
    }
  }
  // Anchors whose targets are complete go out at once, in frame order.
  while (!anchors_.empty() && int(anchors_.front().targets.size()) >= fanOut_) {
    emit(anchors_.front(), out);
    anchors_.pop_front();
  }
  anchors_.push_back(Anchor{peak, {}});
}

void LandmarkBuilder::flush(std::vector<Landmark>& out) {
  for (const Anchor& anchor : anchors_) emit(anchor, out);
  anchors_.clear();
}

namespace {

std::vector<Landmark> runBuilder(LandmarkBuilder builder, const PeakList& peaks) {
  std::vector<Landmark> landmarks;
  landmarks.reserve(peaks.size() * 4);
  for (const Peak& peak : peaks) builder.addPeak(peak, landmarks);
  builder.flush(landmarks);
  return landmarks;
}

}  // namespace

std::vector<Landmark> buildLandmarks(const PeakList& peaks, const FingerprintConfig& config,
                                     int fanOut, int maxTriplets, double zoneFrames) {
  return runBuilder(LandmarkBuilder(config, fanOut, maxTriplets, zoneFrames), peaks);
}

std::vector<Landmark> queryLandmarks(const PeakList& peaks, const FingerprintConfig& config) {
  return runBuilder(LandmarkBuilder::forQuery(config), peaks);
}

std::vector<Landmark> referenceLandmarks(const PeakList& peaks, const FingerprintConfig& config) {
  return runBuilder(LandmarkBuilder::forReference(config), peaks);
}

LandmarkHasher::LandmarkHasher(const FingerprintConfig& config)
    : config_(config), triplets_(config.landmarkPeaks == 3) {
  maxShiftLogBins_ = config.binsPerOctave * std::log2(1 + config.maxSpeedChange);
  // A triplet band is at least as wide as every shift the speed range allows (both ways), so
  // that a query anchor reaches at most two bands.
  regionWidth_ =
      triplets_ ? std::max(config.tripletBandLogBins, 2 * (maxShiftLogBins_ + kAnchorJitterLogBins))
                : config.anchorBucketLogBins;
  const double maxLogBin =
      config.binsPerOctave * std::log2(config.maxFrequencyHz / config.minFrequencyHz);
  regionCount_ = int(std::floor(maxLogBin / regionWidth_)) + 2;
  logStepMax_ = int(std::ceil(config.maxPairLogBins / config.pairLogBinStep)) + 1;
  steps_ = 2 * logStepMax_ + 1;
  frameValues_ = int(std::ceil(config.maxPairFrames * (1 + config.maxSpeedChange))) + 2;
  levels_ = std::max(1, config.timeRatioLevels);
  hashCount_ =
      triplets_ ? uint32_t(regionCount_) * uint32_t(steps_) * uint32_t(steps_) * uint32_t(levels_)
                : uint32_t(regionCount_) * uint32_t(steps_) * uint32_t(frameValues_);
}

uint32_t LandmarkHasher::packPair(int bucket, int logStep, int frames) const {
  bucket = std::clamp(bucket, 0, regionCount_ - 1);
  logStep = std::clamp(logStep, -logStepMax_, logStepMax_) + logStepMax_;
  frames = std::clamp(frames, 0, frameValues_ - 1);
  return (uint32_t(bucket) * uint32_t(steps_) + uint32_t(logStep)) * uint32_t(frameValues_) +
         uint32_t(frames);
}

uint32_t LandmarkHasher::packTriplet(int band, int nearStep, int farStep, int level) const {
  band = std::clamp(band, 0, regionCount_ - 1);
  nearStep = std::clamp(nearStep, -logStepMax_, logStepMax_) + logStepMax_;
  farStep = std::clamp(farStep, -logStepMax_, logStepMax_) + logStepMax_;
  level = std::clamp(level, 0, levels_ - 1);
  return ((uint32_t(band) * uint32_t(steps_) + uint32_t(nearStep)) * uint32_t(steps_) +
          uint32_t(farStep)) *
             uint32_t(levels_) +
         uint32_t(level);
}

int LandmarkHasher::regionOf(uint32_t hash) const {
  const uint32_t perRegion = triplets_ ? uint32_t(steps_) * uint32_t(steps_) * uint32_t(levels_)
                                       : uint32_t(steps_) * uint32_t(frameValues_);
  return int(hash / perRegion);
}

uint32_t LandmarkHasher::referenceHash(const Landmark& l) const {
  const int region = int(std::floor(l.anchorLogBin / regionWidth_));
  if (!triplets_) return packPair(region, l.farLogStep, int(std::lround(l.farFrames)));
  const double ratio = l.farFrames > 0 ? double(l.nearFrames) / l.farFrames : 1.0;
  return packTriplet(region, l.nearLogStep, l.farLogStep, int(std::floor(ratio * levels_)));
}

uint32_t LandmarkHasher::referenceValue(const Landmark& l) const {
  const int64_t frame = std::max<int64_t>(0, std::llround(l.anchorFrame));
  if (frame >= (int64_t(1) << kFrameBits)) return kNoValue;
  const double region =
      std::clamp(std::floor(l.anchorLogBin / regionWidth_), 0.0, double(regionCount_ - 1));
  const double within = (l.anchorLogBin - region * regionWidth_) / regionWidth_;
  const int logBits = triplets_ ? kLogBits : kPairLogBits;
  const int logLevels = 1 << logBits;
  const int log = std::clamp(int(std::floor(within * logLevels)), 0, logLevels - 1);
  if (!triplets_) return (uint32_t(frame) << logBits) | uint32_t(log);
  const int far = std::clamp(int(std::lround(2 * l.farFrames)), 0, (1 << kFarBits) - 1);
  return (uint32_t(frame) << (logBits + kFarBits)) | (uint32_t(log) << kFarBits) | uint32_t(far);
}

ReferencePoint LandmarkHasher::unpack(uint32_t hash, uint32_t value) const {
  const int logBits = triplets_ ? kLogBits : kPairLogBits;
  const int farBits = triplets_ ? kFarBits : 0;
  const uint32_t log = (value >> farBits) & ((1u << logBits) - 1);
  ReferencePoint p;
  p.frame = float(value >> (logBits + farBits));
  p.logBin = float((regionOf(hash) + (double(log) + 0.5) / double(1 << logBits)) * regionWidth_);
  // A pair's hash holds its time difference in whole frames; a triplet's value holds the far
  // target's in half frames.
  p.farFrames = triplets_ ? float(value & ((1u << kFarBits) - 1)) * 0.5f
                          : float(hash % uint32_t(frameValues_));
  return p;
}

void LandmarkHasher::queryHashes(const Landmark& l, std::vector<uint32_t>& out) const {
  if (triplets_) {
    tripletHashes(l, out);
  } else {
    pairHashes(l, out);
  }
}

void LandmarkHasher::pairHashes(const Landmark& l, std::vector<uint32_t>& out) const {
  // A query played s times as fast has its frequencies s times higher (a shift of
  // binsPerOctave * log2(s) bins) and its time differences s times shorter, so the reference pair
  // was farFrames * s long. Each reference anchor bucket the shift can reach implies a narrow
  // speed range, and with it a narrow range of reference pair lengths to probe.
  const double width = regionWidth_;
  const double bpo = config_.binsPerOctave;
  const int firstBucket = int(std::floor((l.anchorLogBin - maxShiftLogBins_) / width));
  const int lastBucket = int(std::floor((l.anchorLogBin + maxShiftLogBins_) / width));
  for (int bucket = std::max(0, firstBucket); bucket <= std::min(lastBucket, regionCount_ - 1);
       ++bucket) {
    // Offsets query - reference for anchors inside this bucket, widened by the peak jitter.
    const double lowOffset =
        std::max(-maxShiftLogBins_, l.anchorLogBin - (bucket + 1) * width - kAnchorJitterLogBins);
    const double highOffset =
        std::min(maxShiftLogBins_, l.anchorLogBin - bucket * width + kAnchorJitterLogBins);
    if (lowOffset > highOffset) continue;
    const int firstFrames = std::max(0, int(std::lround(l.farFrames * std::exp2(lowOffset / bpo) -
                                                        config_.pairTimeToleranceFrames)));
    const int lastFrames =
        std::min(frameValues_ - 1, int(std::lround(l.farFrames * std::exp2(highOffset / bpo) +
                                                   config_.pairTimeToleranceFrames)));
    for (int frames = firstFrames; frames <= lastFrames; ++frames) {
      out.push_back(packPair(bucket, l.farLogStep, frames));
    }
  }
}

void LandmarkHasher::pairHashesNear(const Landmark& l, double lowOffset, double highOffset,
                                    double timeSpeed, double slackFrames,
                                    std::vector<uint32_t>& out) const {
  const double width = regionWidth_;
  const int firstBucket =
      int(std::floor((l.anchorLogBin - highOffset - kAnchorJitterLogBins) / width));
  const int lastBucket =
      int(std::floor((l.anchorLogBin - lowOffset + kAnchorJitterLogBins) / width));
  const double frames = l.farFrames * timeSpeed;
  const double tolerance = config_.pairTimeToleranceFrames + slackFrames;
  const int firstFrames = std::max(0, int(std::lround(frames - tolerance)));
  const int lastFrames = std::min(frameValues_ - 1, int(std::lround(frames + tolerance)));
  for (int bucket = std::max(0, firstBucket); bucket <= std::min(lastBucket, regionCount_ - 1);
       ++bucket) {
    for (int f = firstFrames; f <= lastFrames; ++f)
      out.push_back(packPair(bucket, l.farLogStep, f));
  }
}

void LandmarkHasher::tripletHashes(const Landmark& l, std::vector<uint32_t>& out) const {
  // The reference anchor lies within the speed range's shift of the query anchor: one band, or
  // two when that range crosses a band edge.
  const double reach = maxShiftLogBins_ + kAnchorJitterLogBins;
  const int firstBand = std::max(0, int(std::floor((l.anchorLogBin - reach) / regionWidth_)));
  const int lastBand =
      std::min(regionCount_ - 1, int(std::floor((l.anchorLogBin + reach) / regionWidth_)));
  // The time ratio is the same at any speed or tempo; only peak jitter moves it, so a ratio near
  // a level edge probes the nearer neighbouring level as well.
  const double ratio = l.farFrames > 0 ? double(l.nearFrames) / l.farFrames : 1.0;
  const double slack = kTimeJitterFrames * (1 + ratio) / std::max(1.0f, l.farFrames);
  const int level = std::clamp(int(std::floor(ratio * levels_)), 0, levels_ - 1);
  const double position = ratio * levels_ - level;  // within the level, [0, 1)
  int other = level;
  if (position < 0.5) {
    if (position < slack * levels_) other = level - 1;
  } else if (1 - position < slack * levels_) {
    other = level + 1;
  }
  if (other < 0 || other >= levels_) other = level;
  for (int band = firstBand; band <= lastBand; ++band) {
    out.push_back(packTriplet(band, l.nearLogStep, l.farLogStep, level));
    if (other != level) out.push_back(packTriplet(band, l.nearLogStep, l.farLogStep, other));
  }
}

}  // namespace kavlo::recognition
