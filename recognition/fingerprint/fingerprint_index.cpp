#include "recognition/fingerprint/fingerprint_index.h"

namespace kavlo::recognition {

FingerprintIndex::FingerprintIndex(const FingerprintConfig& config,
                                   std::vector<CatalogTrack> tracks)
    : hasher_(config), tracks_(std::move(tracks)) {
  // Two passes (count, then fill) build the landmarks of one track at a time, so that only the
  // peaks and the final index are held for the whole catalog.
  offsets_.assign(size_t(hasher_.hashCount()) + 1, 0);
  for (const CatalogTrack& track : tracks_) {
    for (const Landmark& l : buildLandmarks(track.peaks, config, config.referenceFanOut)) {
      ++offsets_[hasher_.referenceHash(l) + 1];
    }
  }
  for (size_t h = 1; h < offsets_.size(); ++h) offsets_[h] += offsets_[h - 1];
  entries_.resize(offsets_.back());
  std::vector<uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
  for (size_t t = 0; t < tracks_.size(); ++t) {
    for (const Landmark& l : buildLandmarks(tracks_[t].peaks, config, config.referenceFanOut)) {
      entries_[fill[hasher_.referenceHash(l)]++] =
          IndexEntry{uint32_t(t), l.anchorFrame, l.anchorLogBin};
    }
    PeakList().swap(tracks_[t].peaks);
  }
}

}  // namespace kavlo::recognition
