// Whether the newest audio still holds a track. The analysis proper hears the audio late: a peak
// is final only once its quota tile has passed (a tile and the peak radius, about 0.3 s), and a
// pair only once its target has come, so right after a change of track every hit still belongs
// to the old one. This check looks at the newest spectrum frames itself: it picks provisional
// peaks there (local maxima with a quota over the stretch, not per tile), pairs them and looks
// the pairs up for the aligned tracks only, at their own offset and speed. A pair that lands on
// a track's alignment is support: that track is still heard. Works with either hashing kind (a
// catalog of guided pairs files the pairs too); not with triplets alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/matcher.h"
#include "recognition/fingerprint/peak_picker.h"
#include "recognition/fingerprint/posting.h"

namespace kavlo::recognition {

// What the newest frames say about an alignment.
struct NewestSupport {
  int pairs = 0;    // pairs looked up (how much the stretch has to tell)
  int moments = 0;  // evidence moments among them on the alignment
};

class NewestAudioCheck {
 public:
  NewestAudioCheck(const PostingLookup& index, const FingerprintConfig& config);

  // Every spectrum frame, in order (fftSize/2+1 dB values).
  void addFrame(const float* decibels, int binCount);
  // The support the newest frames give the aligned items (times from originFrame of the query).
  NewestSupport supportOf(std::span<const AlignedItem> items, double originFrame);
  // Whether the check can look anything up (the catalog files pairs).
  bool usable() const { return usable_; }

 private:
  const std::vector<float>& frame(int64_t index) const {
    return frames_[size_t(index % int64_t(frames_.size()))];
  }
  void pickPeaks();

  FingerprintConfig config_;
  const PostingLookup& index_;
  bool usable_;
  PeakPicker axis_;  // the spectrum bin to log-frequency mapping of the analysis
  LandmarkHasher hasher_;
  size_t stopLimit_;
  int lowBin_ = 0;
  int highBin_ = 0;
  double bandWidth_ = 1;
  std::vector<std::vector<float>> frames_;  // ring of the newest frames
  int64_t frameCount_ = 0;
  std::vector<BandedPeak> candidates_;
  PeakList peaks_;
  std::vector<Landmark> pairs_;
  std::vector<uint32_t> hashes_;
  std::vector<PostingHit> postings_;
  std::vector<uint64_t> moments_;
};

}  // namespace kavlo::recognition
