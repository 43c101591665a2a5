// The in-memory fingerprint index of a set of tracks: every reference posting of every track in
// one array sorted by hash, with a directory on the hash's top bits so that a lookup is a short
// search in one contiguous range. Tests, fakes and benchmarks build it from peaks; the helper
// reads the catalog's index file in place instead (recognition/index/). Read-only once built, so
// any number of threads may query it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/posting.h"
#include "recognition/fingerprint/track_metadata.h"

namespace kavlo::recognition {

class FingerprintIndex final : public PostingLookup {
 public:
  // Track positions follow the order of tracks. The peaks are released once indexed.
  FingerprintIndex(const FingerprintConfig& config, std::vector<CatalogTrack> tracks);

  void lookup(uint32_t hash, std::vector<PostingHit>& out) const override;
  bool lookupAtMost(uint32_t hash, size_t limit, std::vector<PostingHit>& out) const override;
  CatalogTotals totals() const override;
  std::optional<TrackMetadata> trackMetadata(uint32_t track) const override;

  const std::vector<CatalogTrack>& tracks() const { return tracks_; }
  size_t entryCount() const { return entries_.size(); }
  size_t memoryBytes() const {
    return entries_.size() * sizeof(Entry) + directory_.size() * sizeof(uint32_t);
  }

 private:
  struct Entry {
    uint32_t hash;
    uint32_t track;
    uint32_t value;
  };
  // The entries filed under hash: [first, last).
  std::pair<size_t, size_t> rangeOf(uint32_t hash) const;
  std::vector<CatalogTrack> tracks_;  // metadata; peaks released after indexing
  std::vector<Entry> entries_;        // sorted by hash
  std::vector<uint32_t> directory_;   // first entry of each top-bits bucket, plus the end
  int directoryShift_ = 32;
  double totalSeconds_ = 0;
};

}  // namespace kavlo::recognition
