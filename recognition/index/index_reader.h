// The catalog's fingerprint index read in place: the segment files the catalog's manifest lists,
// mapped read-only and queried where they lie, so that opening costs a manifest read and a few
// mappings whatever the catalog's size, and memory holds only the pages lookups touch. Track
// metadata is read from the catalog file when a match asks for it.
//
// The reader sees the catalog as of the moment it opened: a writer adding, removing or merging
// meanwhile changes files the reader no longer depends on (segments are immutable; a removed
// one stays readable through the mapping). An index that does not belong to the catalog (made by
// another version or with other settings, missing files, damaged or incomplete files, tracks the
// manifest does not cover) is refused with an error that says how to rebuild it.
//
// Lookups are const and thread-safe; trackMetadata takes a short lock around the catalog file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result/result.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/posting.h"
#include "recognition/index/posix/index_files.h"
#include "recognition/index/segment.h"
#include "recognition/store/catalog_store.h"

namespace kavlo::recognition::index {

// The folder beside a catalog file that holds its index segments.
std::string indexFolderOf(const std::string& catalogPath);

class IndexReader final : public PostingLookup {
 public:
  // Opens the catalog read-only and maps its index, filed under config's settings with the
  // catalog's hashing (filingSettings; a kind this version cannot read is refused). Blocks for the
  // catalog's open (see CatalogStore::openReadOnly) and a few file mappings.
  static Result<std::shared_ptr<const IndexReader>> open(const std::string& catalogPath,
                                                         const FingerprintConfig& config);

  // Appends the postings filed under hash (none of a hash a merge kept as its count alone).
  void lookup(uint32_t hash, std::vector<PostingHit>& out) const override;
  bool lookupAtMost(uint32_t hash, size_t limit, std::vector<PostingHit>& out) const override;
  bool lookupTracksAtMost(uint32_t hash, size_t limit, std::span<const uint32_t> tracks,
                          std::vector<PostingHit>& out) const override;
  CatalogTotals totals() const override { return totals_; }
  // The catalog's hashing (filingSettings): the reader follows the catalog, not the settings it
  // was opened with.
  std::optional<bool> guidedPairs() const override { return guidedPairs_; }
  std::optional<TrackMetadata> trackMetadata(uint32_t track) const override;

  size_t segmentCount() const { return segments_.size(); }

  struct Segment {
    std::unique_ptr<MappedFile> file;
    SegmentView view;
    std::vector<uint32_t> positions;  // per slot: the track's position, or kDead
  };
  static constexpr uint32_t kDead = ~uint32_t(0);

 private:
  IndexReader() = default;
  // Appends the postings of one segment's group of live tracks, at their positions.
  static void append(const Segment& segment, const SegmentView::Group& group,
                     std::vector<PostingHit>& out);
  // Finds the hash's group in every segment; false when more than limit postings are filed
  // under it, or a merge kept it as its count alone.
  bool groupsAtMost(uint32_t hash, size_t limit, std::vector<SegmentView::Group>& groups) const;
  mutable std::mutex storeMutex_;
  std::unique_ptr<CatalogStore> store_;  // guarded by storeMutex_
  std::vector<int64_t> trackIds_;        // position -> catalog id
  std::vector<Segment> segments_;
  CatalogTotals totals_;
  bool guidedPairs_ = false;
  uint64_t serial_ = 0;  // tells readers apart, for the lookup's per-thread cache
};

// IndexReader::open as a session's catalog opener (FingerprintSessionOptions::openCatalog).
Result<std::shared_ptr<const PostingLookup>> openCatalogIndex(const std::string& catalogPath,
                                                              const FingerprintConfig& config);

// The error text a reader gives for an index it cannot use, naming the command that rebuilds it.
std::string rebuildAdvice(const std::string& catalogPath);

}  // namespace kavlo::recognition::index
