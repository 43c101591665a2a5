/*
 * Builds a hash-sorted array of postings from the tracks' peaks and answers lookups from it. The
 * constructor does all the filling: it collects entries, sorts them, then records where each
 * bucket of top hash bits starts. Both lookups go through rangeOf(), which narrows to one bucket
 * and binary-searches it.
 */
#include "recognition/fingerprint/fingerprint_index.h"

#include <algorithm>

#include "recognition/fingerprint/reference_postings.h"

namespace kavlo::recognition {
namespace {

// About four entries per directory bucket, at most 2^24 buckets.
int directoryBits(size_t entries) {
  // Stops at the first power of two that fits: 1000 entries give 8 bits, as 256 * 4 = 1024. With
  // no entries it gives 0 bits, hence one bucket.
  int bits = 0;
  while (bits < 24 && (size_t(1) << bits) * 4 < entries) ++bits;
  return bits;
}

}  // namespace

FingerprintIndex::FingerprintIndex(const FingerprintConfig& config,
                                   std::vector<CatalogTrack> tracks)
    : tracks_(std::move(tracks)) {
  std::vector<Posting> postings;
  for (size_t t = 0; t < tracks_.size(); ++t) {
    referencePostings(tracks_[t].peaks, config, postings);
    for (const Posting& p : postings) entries_.push_back(Entry{p.hash, uint32_t(t), p.value});
    // Swapping with an empty list gives the memory back at once, where clear() could keep the
    // capacity.
    PeakList().swap(tracks_[t].peaks);
    totalSeconds_ += tracks_[t].metadata.durationSeconds;
  }
  // Stable, so entries of one hash stay in track order.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  const int bits = directoryBits(entries_.size());
  directoryShift_ = 32 - bits;
  directory_.assign((size_t(1) << bits) + 1, 0);
  size_t e = 0;
  for (size_t bucket = 0; bucket + 1 < directory_.size(); ++bucket) {
    // An empty bucket gets the same start as the next one, so its range is empty.
    directory_[bucket] = uint32_t(e);
    while (e < entries_.size() && (uint64_t(entries_[e].hash) >> directoryShift_) == bucket) ++e;
  }
  directory_.back() = uint32_t(entries_.size());
}

std::pair<size_t, size_t> FingerprintIndex::rangeOf(uint32_t hash) const {
  // Widened to 64 bits because the shift is 32 when there is one bucket, which is undefined on a
  // 32-bit value.
  const size_t bucket = size_t(uint64_t(hash) >> directoryShift_);
  const auto first = entries_.begin() + directory_[bucket];
  const auto last = entries_.begin() + directory_[bucket + 1];
  const auto lower =
      std::lower_bound(first, last, hash, [](const Entry& e, uint32_t h) { return e.hash < h; });
  const auto upper =
      std::upper_bound(lower, last, hash, [](uint32_t h, const Entry& e) { return h < e.hash; });
  return {size_t(lower - entries_.begin()), size_t(upper - entries_.begin())};
}

void FingerprintIndex::lookup(uint32_t hash, std::vector<PostingHit>& out) const {
  const auto [first, last] = rangeOf(hash);
  for (size_t e = first; e < last; ++e)
    out.push_back(PostingHit{entries_[e].track, entries_[e].value});
}

bool FingerprintIndex::lookupAtMost(uint32_t hash, size_t limit,
                                    std::vector<PostingHit>& out) const {
  const auto [first, last] = rangeOf(hash);
  // Too common a hash leaves out untouched; an absent hash returns true and adds nothing.
  if (last - first > limit) return false;
  for (size_t e = first; e < last; ++e)
    out.push_back(PostingHit{entries_[e].track, entries_[e].value});
  return true;
}

CatalogTotals FingerprintIndex::totals() const {
  return CatalogTotals{tracks_.size(), entries_.size(), totalSeconds_};
}

std::optional<TrackMetadata> FingerprintIndex::trackMetadata(uint32_t track) const {
  if (track >= tracks_.size()) return std::nullopt;
  return tracks_[track].metadata;
}

}  // namespace kavlo::recognition
