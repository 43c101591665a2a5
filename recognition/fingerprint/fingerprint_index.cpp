#include "recognition/fingerprint/fingerprint_index.h"

#include <algorithm>

namespace kavlo::recognition {

// The hash of each landmark of a track, or kSkipped for hashes the track repeats too often.
void FingerprintIndex::distinctiveHashes(const PeakList& peaks, const FingerprintConfig& config,
                                         std::vector<uint32_t>& hashes) const {
  hashes.clear();
  for (const Landmark& l :
       referenceLandmarks(peaks, config)) {
    hashes.push_back(hasher_.referenceValue(l) == LandmarkHasher::kNoValue
                         ? kSkipped
                         : hasher_.referenceHash(l));
  }
  std::vector<uint32_t> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t& hash : hashes) {
    const auto range = std::equal_range(sorted.begin(), sorted.end(), hash);
    if (hash != kSkipped && range.second - range.first > config.maxHashRepeatsPerTrack) {
      hash = kSkipped;
    }
  }
}

FingerprintIndex::FingerprintIndex(const FingerprintConfig& config,
                                   std::vector<CatalogTrack> tracks)
    : hasher_(config), tracks_(std::move(tracks)) {
  // Two passes (count, then fill) build the landmarks of one track at a time, so that only the
  // peaks and the final index are held for the whole catalog.
  offsets_.assign(size_t(hasher_.hashCount()) + 1, 0);
  std::vector<uint32_t> hashes;
  for (const CatalogTrack& track : tracks_) {
    distinctiveHashes(track.peaks, config, hashes);
    for (uint32_t hash : hashes) {
      if (hash != kSkipped) ++offsets_[hash + 1];
    }
  }
  for (size_t h = 1; h < offsets_.size(); ++h) offsets_[h] += offsets_[h - 1];
  entries_.resize(offsets_.back());
  std::vector<uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
  for (size_t t = 0; t < tracks_.size(); ++t) {
    const std::vector<Landmark> landmarks = referenceLandmarks(tracks_[t].peaks, config);
    distinctiveHashes(tracks_[t].peaks, config, hashes);
    for (size_t i = 0; i < landmarks.size(); ++i) {
      if (hashes[i] == kSkipped) continue;
      entries_[fill[hashes[i]]++] = IndexEntry{uint32_t(t), hasher_.referenceValue(landmarks[i])};
    }
    PeakList().swap(tracks_[t].peaks);
  }
}

}  // namespace kavlo::recognition
