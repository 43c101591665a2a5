// Changes to a catalog and its fingerprint index, kept in step: a track added is its catalog
// row and a small segment file of its postings, committed in one catalog transaction; a track
// removed is its row and its index entry, gone in one transaction. Small segments are merged
// into larger ones as they accumulate (size tiers of four, like a log-structured merge tree), so
// a reader queries a handful of files: an add merges only small tiers (it stays quick), the end
// of a writer's run merges the segments the run made, then full tiers up to four times what the
// run added (a large import pays for the large merges, a single track never does).
// Merged-away and orphaned files (a killed writer's) are removed by the next writer.
//
// Writers of one catalog take turns through a lock file in the index folder while they change
// segments; readers take no lock. A writer opened on a catalog whose index is missing or was
// made under other settings rebuilds the index from the peaks the catalog stores first.
//
// One thread at a time; every call blocks on files.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/result/result.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/reference_postings.h"
#include "recognition/fingerprint/track_metadata.h"
#include "recognition/store/catalog_store.h"

namespace kavlo::recognition::index {

class CatalogWriter {
 public:
  // Opens (creating when missing) the catalog for writing and makes its index current, filed
  // under config's settings with the catalog's hashing (filingSettings: a new catalog takes
  // config's and records it). With hashing, the index is rebuilt under that kind when it holds
  // another (a conversion).
  static Result<std::unique_ptr<CatalogWriter>> open(const std::string& catalogPath,
                                                     const FingerprintConfig& config,
                                                     std::optional<Hashing> hashing = std::nullopt);
  // Adds a track (or replaces the one made from the same source file); returns its id.
  Result<int64_t> addTrack(const TrackMetadata& metadata, const PeakList& peaks);
  // Removes a track; error code kTrackNotFound when no track has the id.
  Result<void> removeTrack(int64_t id);
  // How a rebuild goes: the postings of batches of about batchPeaks stored peaks are made and
  // written as segments on threads worker threads (0: one a core, at most 8), then merged into
  // one on as many threads, each merging a range of hashes. The index is the same whatever the
  // threads.
  struct RebuildOptions {
    unsigned threads = 0;
    size_t batchPeaks = size_t(1) << 19;
    unsigned mergeThreads = 0;  // the final merge's threads; 0: as threads
  };
  // Rebuilds the whole index from the stored peaks.
  Result<void> rebuildIndex(const RebuildOptions& options);
  Result<void> rebuildIndex() { return rebuildIndex(RebuildOptions{}); }
  // Merges the segments this writer made into one and tidies the folder.
  Result<void> finish();

  // Whether open found the index out of date and rebuilt it.
  bool rebuiltOnOpen() const { return rebuiltOnOpen_; }
  CatalogStore& store() { return *store_; }
  // The settings the index is filed under (the catalog's hashing).
  const FingerprintConfig& settings() const { return config_; }

 private:
  CatalogWriter(std::unique_ptr<CatalogStore> store, std::string folder,
                const FingerprintConfig& config);
  Result<void> makeCurrent();
  Result<void> mergeTiers(uint64_t limit);
  // threads above 1: the merge is split by hash range across that many threads.
  Result<void> merge(const std::vector<IndexSegment>& segments, const IndexManifest& manifest,
                     unsigned threads = 1);
  Result<void> removeUnlisted();
  std::string newSegmentName();

  std::unique_ptr<CatalogStore> store_;
  std::string folder_;
  FingerprintConfig config_;
  std::string settingsKey_;
  uint64_t digest_ = 0;
  std::set<int64_t> made_;  // segments this writer made (merge outputs included)
  uint64_t nameCounter_ = 0;
  uint64_t postingsAdded_ = 0;
  bool rebuiltOnOpen_ = false;  // by this writer's addTrack calls
};

}  // namespace kavlo::recognition::index
