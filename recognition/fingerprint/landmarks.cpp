#include "recognition/fingerprint/landmarks.h"

#include <algorithm>
#include <cmath>

namespace kavlo::recognition {

// How far a peak's log frequency may stray from where the speed change alone puts it.
constexpr double kAnchorJitterLogBins = 0.5;

LandmarkBuilder::LandmarkBuilder(const FingerprintConfig& config, int fanOut)
    : config_(config), fanOut_(fanOut) {}

void LandmarkBuilder::addPeak(const Peak& peak, std::vector<Landmark>& out) {
  while (!anchors_.empty() && peak.frame - anchors_.front().peak.frame > config_.maxPairFrames) {
    anchors_.pop_front();
  }
  for (Anchor& anchor : anchors_) {
    if (anchor.pairs >= fanOut_) continue;
    const float frames = peak.frame - anchor.peak.frame;
    const float logBins = peak.logBin - anchor.peak.logBin;
    if (frames < config_.minPairFrames || std::abs(logBins) > config_.maxPairLogBins) continue;
    out.push_back(Landmark{anchor.peak.frame, anchor.peak.logBin,
                           int(std::lround(logBins / config_.pairLogBinStep)), frames});
    ++anchor.pairs;
  }
  anchors_.push_back(Anchor{peak, 0});
}

std::vector<Landmark> buildLandmarks(const PeakList& peaks, const FingerprintConfig& config,
                                     int fanOut) {
  std::vector<Landmark> landmarks;
  landmarks.reserve(peaks.size() * size_t(fanOut));
  LandmarkBuilder builder(config, fanOut);
  for (const Peak& peak : peaks) builder.addPeak(peak, landmarks);
  return landmarks;
}

LandmarkHasher::LandmarkHasher(const FingerprintConfig& config) : config_(config) {
  const double maxLogBin =
      config.binsPerOctave * std::log2(config.maxFrequencyHz / config.minFrequencyHz);
  bucketCount_ = int(std::floor(maxLogBin / config.anchorBucketLogBins)) + 2;
  logStepMax_ = int(std::ceil(config.maxPairLogBins / config.pairLogBinStep)) + 1;
  frameValues_ = int(std::ceil(config.maxPairFrames * (1 + config.maxSpeedChange))) + 2;
  hashCount_ = uint32_t(bucketCount_) * uint32_t(2 * logStepMax_ + 1) * uint32_t(frameValues_);
  maxShiftLogBins_ = config.binsPerOctave * std::log2(1 + config.maxSpeedChange);
}

uint32_t LandmarkHasher::pack(int bucket, int logStep, int frames) const {
  bucket = std::clamp(bucket, 0, bucketCount_ - 1);
  logStep = std::clamp(logStep, -logStepMax_, logStepMax_) + logStepMax_;
  frames = std::clamp(frames, 0, frameValues_ - 1);
  return (uint32_t(bucket) * uint32_t(2 * logStepMax_ + 1) + uint32_t(logStep)) *
             uint32_t(frameValues_) +
         uint32_t(frames);
}

uint32_t LandmarkHasher::referenceHash(const Landmark& l) const {
  return pack(int(std::floor(l.anchorLogBin / config_.anchorBucketLogBins)), l.pairLogStep,
              int(std::lround(l.pairFrames)));
}

void LandmarkHasher::queryHashes(const Landmark& l, std::vector<uint32_t>& out) const {
  // A query played s times as fast has its frequencies s times higher (a shift of
  // binsPerOctave * log2(s) bins) and its time differences s times shorter, so the reference pair
  // was pairFrames * s long. Each reference anchor bucket the shift can reach implies a narrow
  // speed range, and with it a narrow range of reference pair lengths to probe.
  const double width = config_.anchorBucketLogBins;
  const double bpo = config_.binsPerOctave;
  const int firstBucket = int(std::floor((l.anchorLogBin - maxShiftLogBins_) / width));
  const int lastBucket = int(std::floor((l.anchorLogBin + maxShiftLogBins_) / width));
  for (int bucket = std::max(0, firstBucket); bucket <= std::min(lastBucket, bucketCount_ - 1);
       ++bucket) {
    // Offsets query - reference for anchors inside this bucket, widened by the peak jitter.
    const double lowOffset =
        std::max(-maxShiftLogBins_, l.anchorLogBin - (bucket + 1) * width - kAnchorJitterLogBins);
    const double highOffset =
        std::min(maxShiftLogBins_, l.anchorLogBin - bucket * width + kAnchorJitterLogBins);
    if (lowOffset > highOffset) continue;
    const int firstFrames = std::max(0, int(std::lround(l.pairFrames * std::exp2(lowOffset / bpo) -
                                                        config_.pairTimeToleranceFrames)));
    const int lastFrames =
        std::min(frameValues_ - 1, int(std::lround(l.pairFrames * std::exp2(highOffset / bpo) +
                                                   config_.pairTimeToleranceFrames)));
    for (int frames = firstFrames; frames <= lastFrames; ++frames) {
      out.push_back(pack(bucket, l.pairLogStep, frames));
    }
  }
}

}  // namespace kavlo::recognition
