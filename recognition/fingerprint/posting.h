// The contract between the hasher and the fingerprint index. A track files one Posting per
// reference landmark: the landmark's hash and 32 bits of the hasher's own (the anchor's place in
// the track, packed by reference_postings.h), which the index stores without looking inside. A
// lookup hands back, for one hash, every (track, value) pair filed under it.
//
// A PostingLookup is what the recogniser reads a catalog through: the in-memory FingerprintIndex
// (tests, fakes) or the index file read in place (recognition/index/). Implementations are
// immutable once made: any number of threads may call them at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "recognition/fingerprint/track_metadata.h"

namespace kavlo::recognition {

struct Posting {
  uint32_t hash = 0;
  uint32_t value = 0;  // packed by the hasher; opaque to the index
};

struct PostingHit {
  uint32_t track = 0;  // position of the track in the reader's track list [0, trackCount)
  uint32_t value = 0;
};

// Sizes of the catalog a reader serves (the null model of chance matches scales with them).
struct CatalogTotals {
  uint64_t trackCount = 0;
  uint64_t postingCount = 0;
  double totalSeconds = 0;
};

class PostingLookup {
 public:
  virtual ~PostingLookup() = default;
  // Appends every posting filed under hash to out (in no particular order). Never fails: a
  // reader checks its files when it opens them.
  virtual void lookup(uint32_t hash, std::vector<PostingHit>& out) const = 0;
  // As lookup, unless more than limit postings are filed under hash: then appends nothing and
  // returns false (a hash that common says little about which track or where in it). Readers
  // that can count a hash's postings without decoding them override it.
  virtual bool lookupAtMost(uint32_t hash, size_t limit, std::vector<PostingHit>& out) const {
    const size_t before = out.size();
    lookup(hash, out);
    if (out.size() - before <= limit) return true;
    out.resize(before);
    return false;
  }
  // As lookupAtMost, but appends only the postings of the given tracks (positions, ascending);
  // the limit still counts every track's. Readers that can pass over other tracks' postings
  // without decoding them override it.
  virtual bool lookupTracksAtMost(uint32_t hash, size_t limit, std::span<const uint32_t> tracks,
                                  std::vector<PostingHit>& out) const {
    const size_t before = out.size();
    if (!lookupAtMost(hash, limit, out)) return false;
    const auto wanted = [&](const PostingHit& p) {
      return std::binary_search(tracks.begin(), tracks.end(), p.track);
    };
    out.erase(std::stable_partition(out.begin() + std::ptrdiff_t(before), out.end(), wanted),
              out.end());
    return true;
  }
  virtual CatalogTotals totals() const = 0;
  // Whether the index files pairs and triplets (FingerprintConfig::guidedPairs) or pairs alone,
  // as its catalog records; nothing when the reader does not know (then the session's settings
  // decide). A session follows it.
  virtual std::optional<bool> guidedPairs() const { return std::nullopt; }
  // The metadata of the track at a position; nothing when the position is out of range or the
  // track has left the catalog since the reader opened it. May read the catalog file (blocks for
  // a short query); call it for a match, not per hit.
  virtual std::optional<TrackMetadata> trackMetadata(uint32_t track) const = 0;
};

}  // namespace kavlo::recognition
