// The catalog file: one SQLite database holding each track's metadata and its spectral peaks,
// and the manifest of the fingerprint index that lives beside it (which segment file holds the
// postings of which track, and the settings they were made under; see recognition/index/). Every
// change is one transaction, so an interrupted writer leaves the previous contents intact and
// never a half-written track: a track and its index entry appear and go together. The
// recogniser opens the file read-only; only the catalog tool writes it.
//
// The file stays in write-ahead-log mode, so readers never wait for writers and a killed writer
// leaves a log that the next reader or writer replays; writers wait for each other (busy
// timeout). A new catalog appears whole: it is made beside its path and linked into place.
// Paths that exist but are no regular file (FIFOs, folders, devices) are refused before SQLite
// opens them.
//
// A CatalogStore is used from one thread at a time. Every call may block on the file (at most
// the busy timeout, 30 s, on a locked catalog).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result/result.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/track_metadata.h"

struct sqlite3;

namespace kavlo::recognition {

// The catalog's database connection, closed by its owner.
struct SqliteClose {
  void operator()(sqlite3* db) const;
};
using DatabaseHandle = std::unique_ptr<sqlite3, SqliteClose>;

// Error::code of removeTrack when no track has the id.
constexpr int kTrackNotFound = -2;

struct CatalogInfo {
  int64_t trackCount = 0;
  double totalSeconds = 0;
  int64_t peakCount = 0;
  int64_t fileBytes = 0;
};

// A track's entry in the index manifest.
struct IndexedTrack {
  int64_t trackId = 0;
  int64_t segment = 0;  // id of the segment holding its postings
  int64_t postingCount = 0;
  double durationSeconds = 0;
};

struct IndexSegment {
  int64_t id = 0;
  std::string file;  // name inside the index folder
  int64_t postingCount = 0;
};

// Where putTrack's caller wrote a track's postings.
struct FiledPostings {
  std::string segmentFile;
  int64_t postingCount = 0;
};

// The index manifest as one consistent snapshot.
struct IndexManifest {
  std::string settingsKey;  // empty: the catalog has no index yet
  // The kind of hashes the index files as the catalog records it (hashingName); empty in a
  // catalog made before catalogs recorded it.
  std::string hashing;
  std::vector<IndexSegment> segments;
  std::vector<IndexedTrack> tracks;  // ascending track id
};

class CatalogStore {
 public:
  ~CatalogStore();
  CatalogStore(const CatalogStore&) = delete;
  CatalogStore& operator=(const CatalogStore&) = delete;

  // Opens an existing catalog read-only. Fails when the file is missing, unreadable, not a
  // catalog, or was made with other analysis settings than config's. A change that a writer of a
  // rollback-journal catalog left unfinished is rolled back first when this process may write the
  // file and its folder (else it fails, saying so); an idle catalog in a folder that takes no new
  // files is read as unchanging. A catalog of the earlier layout (no index manifest) opens; its
  // manifest reads as empty.
  static Result<std::unique_ptr<CatalogStore>> openReadOnly(const std::string& path,
                                                            const FingerprintConfig& config);
  // Opens a catalog for writing, creating the file (not its folder) when missing, and bringing a
  // catalog of the earlier layout up to this one. Fails when the folder takes no new files (the
  // log lives beside the catalog) or the file is read-only.
  static Result<std::unique_ptr<CatalogStore>> openForWriting(const std::string& path,
                                                              const FingerprintConfig& config);

  // All tracks, ascending id; with peaks when withPeaks.
  Result<std::vector<CatalogTrack>> loadTracks(bool withPeaks);
  // Calls visit for each track with its peaks, ascending id, one at a time (so that a large
  // catalog is never held whole). Stops at visit's first failure and returns it.
  Result<void> forEachTrack(const std::function<Result<void>(const CatalogTrack&)>& visit);
  // The metadata of one track; error kTrackNotFound when no track has the id.
  Result<TrackMetadata> trackMetadata(int64_t id);
  // Adds a track, or replaces the track with the same sourceFile (keeping its id), in one
  // transaction that also files its postings: fileTrack gets the track's id, writes the segment
  // file that holds its postings and names it; the segment is registered with the track. A
  // failure of fileTrack rolls the whole change back. Returns the track id.
  Result<int64_t> putTrack(const TrackMetadata& metadata, const PeakList& peaks,
                           const std::function<Result<FiledPostings>(int64_t trackId)>& fileTrack);
  // Removes a track and its index entry; error kTrackNotFound when no track has that id.
  Result<void> removeTrack(int64_t id);
  Result<CatalogInfo> info();

  // The index manifest, read in one transaction.
  Result<IndexManifest> readIndexManifest();
  // In one transaction: registers the merged segment file, files every track of the replaced
  // segments under it and forgets the replaced segments. Returns the merged segment's id.
  Result<int64_t> replaceSegments(const std::vector<int64_t>& replaced,
                                  const std::string& mergedFile, int64_t postingCount);
  // In one transaction: the whole manifest becomes this one (a rebuilt index): settingsKey, the
  // hashing it names (hashingOfSettingsKey), the segments (ids assigned here, in order) and each
  // track's entry, whose segment field is an index into segments.
  Result<void> resetIndex(const std::string& settingsKey, const std::vector<IndexSegment>& segments,
                          const std::vector<IndexedTrack>& tracks);
  // Segments with no track filed under them (left by merges and removals), forgotten here.
  Result<std::vector<std::string>> dropEmptySegments();

  const std::string& path() const { return path_; }

 private:
  CatalogStore(DatabaseHandle db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  Result<void> inTransaction(const std::function<Result<void>()>& body);
  DatabaseHandle db_;
  std::string path_;
  bool writable_ = false;
};

// The settings a catalog's index is filed under: config with the catalog's hashing. That is the
// kind the catalog records; for a catalog made before the record, the kind its settings key
// names; for a catalog without an index yet, config's own. Fails, saying so, when the catalog
// records a kind this version cannot read (made by a later version).
Result<FingerprintConfig> filingSettings(const IndexManifest& manifest,
                                         const FingerprintConfig& config,
                                         const std::string& catalogPath);

// Peaks to and from the stored blob (exposed for tests).
std::string encodePeaks(const PeakList& peaks);
bool decodePeaks(const void* data, size_t bytes, PeakList& peaks);

}  // namespace kavlo::recognition
