/*
 * Holds the newest spectrum frames in a ring and measures how well they still agree with given
 * alignments. addFrame only stores; the work happens in supportOf, which picks peaks from the
 * ring, pairs them, looks each pair up for each aligned item and counts the distinct stretches of
 * time that agree. The peak, pair, hash and posting vectors are members reused from call to call,
 * so calls on one object must not overlap.
 */
#include "recognition/fingerprint/newest_audio_check.h"

#include <algorithm>
#include <cmath>

#include "recognition/fingerprint/reference_postings.h"

namespace kavlo::recognition {
namespace {

// The pair settings of the catalog's hashing: guided catalogs file plain pairs beside their
// triplets.
FingerprintConfig checkSettings(const FingerprintConfig& config) {
  return config.guidedPairs ? pairSettings(config) : config;
}

}  // namespace

// config_ is declared first and so initialized first; the members after it read the pair settings
// from it. The index is held by reference and must outlive this object.
NewestAudioCheck::NewestAudioCheck(const PostingLookup& index, const FingerprintConfig& config)
    : config_(checkSettings(config)),
      index_(index),
      usable_(config_.landmarkPeaks == 2),
      axis_(config_, 1),
      hasher_(config_),
      stopLimit_(HitCollector(index, config_).stopLimit()) {
  const int binCount = config_.fftSize / 2 + 1;
  const double binHz = double(config_.sampleRate) / config_.fftSize;
  // Keeping one bin free at either end lets pickPeaks read bin - 1 and bin + 1 without a bounds
  // check.
  lowBin_ = std::max(1, int(std::ceil(config_.minFrequencyHz / binHz)));
  highBin_ = std::min(binCount - 2, int(std::floor(config_.maxFrequencyHz / binHz)));
  const double maxLogBin =
      config_.binsPerOctave * std::log2(config_.maxFrequencyHz / config_.minFrequencyHz);
  bandWidth_ = maxLogBin / std::max(1, config_.frequencyBands);
  // The extra peakTimeRadius frames let the oldest checked frame still see its earlier neighbours:
  // with 10 checked frames and a radius of 3, at frame count 100 the check starts at 90 and the
  // ring reaches back to 87.
  const int frames = std::max(1, config_.newestCheckFrames) + config_.peakTimeRadius;
  frames_.assign(size_t(frames), std::vector<float>(size_t(binCount), -200.0f));
}

void NewestAudioCheck::addFrame(const float* decibels, int binCount) {
  std::vector<float>& stored = frames_[size_t(frameCount_ % int64_t(frames_.size()))];
  const int count = std::min<int>(binCount, int(stored.size()));
  std::copy(decibels, decibels + count, stored.begin());
  // A short frame must not leave the tail of the frame it overwrites in the ring.
  std::fill(stored.begin() + count, stored.end(), -200.0f);
  ++frameCount_;
}

// Local maxima within the peak radius (the newest frames compare with the frames there are) in
// the newest newestCheckFrames frames, the strongest newestCheckPeaksPerBand of each band.
void NewestAudioCheck::pickPeaks() {
  peaks_.clear();
  const int64_t oldest = std::max<int64_t>(0, frameCount_ - int64_t(frames_.size()));
  const int64_t first = std::max<int64_t>(0, frameCount_ - config_.newestCheckFrames);
  const int fr = config_.peakFrequencyRadius;
  const int tr = config_.peakTimeRadius;
  std::vector<BandedPeak>& candidates = candidates_;
  candidates.clear();
  for (int64_t f = first; f < frameCount_; ++f) {
    const std::vector<float>& row = frame(f);
    for (int bin = lowBin_; bin <= highBin_; ++bin) {
      const float value = row[size_t(bin)];
      if (value < config_.peakFloorDb) continue;
      bool peak = true;
      // The peak flag in the condition also ends this loop once the inner one has found a stronger
      // neighbour.
      for (int64_t g = std::max(oldest, f - tr); peak && g <= std::min(frameCount_ - 1, f + tr);
           ++g) {
        const std::vector<float>& other = frame(g);
        const int from = std::max(0, bin - fr);
        const int to = std::min(int(other.size()) - 1, bin + fr);
        for (int b = from; b <= to; ++b) {
          if (g == f && b == bin) continue;
          const float v = other[size_t(b)];
          // Ties go to the earlier frame and the lower bin, as in the analysis.
          if (v > value || (v == value && (g < f || (g == f && b < bin)))) {
            peak = false;
            break;
          }
        }
      }
      if (!peak) continue;
      const float offset = parabolicOffset(row[size_t(bin - 1)], value, row[size_t(bin + 1)]);
      const double logBin = axis_.logBinOfSpectrumBin(bin + offset);
      // Interpolation can move a peak at the edge of the range slightly below 0 or past the last
      // band, hence the clamp.
      const int band =
          std::clamp(int(logBin / bandWidth_), 0, std::max(0, config_.frequencyBands - 1));
      // Only the frequency is interpolated here; the frame stays whole.
      candidates.push_back(BandedPeak{Peak{float(f), float(logBin), value}, band});
    }
  }
  // The result comes back sorted by frame, which the pairing loop in supportOf relies on.
  appendStrongestPerBand(candidates, config_.newestCheckPeaksPerBand, peaks_);
}

NewestSupport NewestAudioCheck::supportOf(std::span<const AlignedItem> items, double originFrame) {
  NewestSupport support;
  if (!usable_ || items.empty()) return support;
  pickPeaks();
  // Every pair the reference could have filed among these peaks (a reference anchor's targets
  // are the first of its own, sparser peaks; any later peak in the zone may be one).
  pairs_.clear();
  for (size_t i = 0; i < peaks_.size(); ++i) {
    for (size_t j = i + 1; j < peaks_.size(); ++j) {
      const float frames = peaks_[j].frame - peaks_[i].frame;
      const float logBins = peaks_[j].logBin - peaks_[i].logBin;
      if (frames < config_.minPairFrames) continue;
      // Later peaks are only farther away in time, so no further target can fit this anchor.
      if (frames > config_.maxPairFrames) break;
      if (std::abs(logBins) > config_.maxPairLogBins) continue;
      // The frequency step is rounded to whole pairLogBinStep units: 1.6 log bins at a step of 0.5
      // become 3.
      pairs_.push_back(Landmark{peaks_[i].frame, peaks_[i].logBin, 0,
                                int(std::lround(logBins / config_.pairLogBinStep)), 0, frames});
    }
  }
  support.pairs = int(pairs_.size());
  moments_.clear();
  const double timeSlack = 0.5 + config_.pairTimeToleranceFrames;
  for (const AlignedItem& item : items) {
    const uint32_t tracks[] = {item.track};
    for (const Landmark& pair : pairs_) {
      hashes_.clear();
      hasher_.pairHashesNear(pair, item.logOffset - config_.inlierLogBins,
                             item.logOffset + config_.inlierLogBins, item.speed, 0.5, hashes_);
      // Where the anchor should lie in the reference: a start of 1000 at speed 1.02, 50 frames
      // after the origin, predicts frame 1051.
      const double predicted =
          item.referenceStartFrame + item.speed * (double(pair.anchorFrame) - originFrame);
      bool supported = false;
      for (uint32_t hash : hashes_) {
        postings_.clear();
        if (!index_.lookupTracksAtMost(hash, stopLimit_, tracks, postings_)) continue;
        for (const PostingHit& posting : postings_) {
          if (posting.track != item.track) continue;
          const ReferencePoint reference = hasher_.unpack(hash, posting.value);
          const double logOffset = double(pair.anchorLogBin) - reference.logBin;
          // A posting must agree in frequency offset, pair length and position at once. The
          // query's pair length is scaled by the speed to compare in reference frames: 40 frames
          // at 1.05 are 42.
          supported |=
              std::abs(logOffset - item.logOffset) <= config_.inlierLogBins &&
              std::abs(double(pair.farFrames) * item.speed - reference.farFrames) <= timeSlack &&
              std::abs(double(reference.frame) - predicted) <= config_.inlierTimeFrames;
        }
        if (supported) break;
      }
      if (supported) {
        // Anchors in the same evidenceFrames stretch share a moment: with 8 frames, anchors 17 and
        // 22 frames after the origin both give 2, and 24 gives 3. Anchors before the origin fall
        // into moment 0, as a negative value must not reach the unsigned cast.
        moments_.push_back(uint64_t(std::max(0.0, (double(pair.anchorFrame) - originFrame) /
                                                      std::max(1e-9, config_.evidenceFrames))));
      }
    }
  }
  // Sorting puts equal moments side by side, as std::unique needs. Items share this list, so a
  // moment that supports two of them counts once.
  std::sort(moments_.begin(), moments_.end());
  support.moments = int(std::unique(moments_.begin(), moments_.end()) - moments_.begin());
  return support;
}

}  // namespace kavlo::recognition
