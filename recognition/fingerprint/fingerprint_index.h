// The in-memory fingerprint index of a catalog: every reference landmark of every track, grouped
// by hash in one flat array (bucket offsets plus entries), so that a lookup is one contiguous
// range. Built once when a session starts; read-only afterwards, so any number of threads may
// query it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "recognition/fingerprint/catalog_store.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/landmarks.h"

namespace kavlo::recognition {

struct IndexEntry {
  uint32_t track = 0;  // position in tracks()
  uint32_t value = 0;  // the reference side of the landmark, as LandmarkHasher packs it
};

class FingerprintIndex {
 public:
  FingerprintIndex(const FingerprintConfig& config, std::vector<CatalogTrack> tracks);

  std::span<const IndexEntry> lookup(uint32_t hash) const {
    if (hash + 1 >= offsets_.size()) return {};
    return {entries_.data() + offsets_[hash], entries_.data() + offsets_[hash + 1]};
  }
  const LandmarkHasher& hasher() const { return hasher_; }
  const std::vector<CatalogTrack>& tracks() const { return tracks_; }
  size_t entryCount() const { return entries_.size(); }
  size_t memoryBytes() const {
    return entries_.size() * sizeof(IndexEntry) + offsets_.size() * sizeof(uint32_t);
  }

 private:
  static constexpr uint32_t kSkipped = ~uint32_t(0);
  void distinctiveHashes(const PeakList& peaks, const FingerprintConfig& config,
                         std::vector<uint32_t>& hashes) const;

  LandmarkHasher hasher_;
  std::vector<CatalogTrack> tracks_;  // metadata; peaks released after indexing
  std::vector<uint32_t> offsets_;     // hashCount + 1 bucket starts
  std::vector<IndexEntry> entries_;
};

}  // namespace kavlo::recognition
