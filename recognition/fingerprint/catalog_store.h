// The catalog file: one SQLite database holding each track's metadata and its spectral peaks
// (from which the fingerprint index is built in memory). Every change is one transaction, so an
// interrupted writer leaves the previous contents intact and never a half-written track. The
// recogniser opens the file read-only; only the catalog tool writes it.
//
// The file stays in write-ahead-log mode, so readers never wait for writers and a killed writer
// leaves a log that the next reader or writer replays; writers wait for each other (busy
// timeout). A new catalog appears whole: it is made beside its path and linked into place.
// Paths that exist but are no regular file (FIFOs, folders, devices) are refused before SQLite
// opens them.
//
// A CatalogStore is used from one thread at a time. Failures come back as error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/track_metadata.h"

struct sqlite3;

namespace kavlo::recognition {

struct CatalogInfo {
  int64_t trackCount = 0;
  double totalSeconds = 0;
  int64_t peakCount = 0;
  int64_t fileBytes = 0;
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
  // files is read as unchanging. Blocks for at most the busy timeout (30 s) on a locked
  // rollback-journal catalog.
  static std::unique_ptr<CatalogStore> openReadOnly(const std::string& path,
                                                    const FingerprintConfig& config,
                                                    std::string& error);
  // Opens a catalog for writing, creating the file (not its folder) when missing. Fails when the
  // folder takes no new files (the log lives beside the catalog) or the file is read-only.
  static std::unique_ptr<CatalogStore> openForWriting(const std::string& path,
                                                      const FingerprintConfig& config,
                                                      std::string& error);

  // All tracks; with peaks when withPeaks. Returns false and sets error on failure.
  bool loadTracks(bool withPeaks, std::vector<CatalogTrack>& tracks, std::string& error);
  // Adds a track, or replaces the track with the same sourceFile (keeping its id), in one
  // transaction. Returns the track id, or 0 and sets error.
  int64_t putTrack(const TrackMetadata& metadata, const PeakList& peaks, std::string& error);
  // Removes a track; returns false with an empty error when no track has that id.
  bool removeTrack(int64_t id, std::string& error);
  std::optional<CatalogInfo> info(std::string& error);

  const std::string& path() const { return path_; }

 private:
  CatalogStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_ = nullptr;
  std::string path_;
  bool writable_ = false;
};

// Peaks to and from the stored blob (exposed for tests).
std::string encodePeaks(const PeakList& peaks);
bool decodePeaks(const void* data, size_t bytes, PeakList& peaks);

}  // namespace kavlo::recognition
