// The catalog store's index manifest: which segment file holds which track's postings.
#include <cstring>

#include "recognition/fingerprint/reference_postings.h"
#include "recognition/store/catalog_store.h"
#include "recognition/store/sqlite_statement.h"

namespace kavlo::recognition {
namespace {

// A catalog of the first layout has no manifest tables; its manifest reads as empty.
bool isMissingTable(sqlite3* db) {
  // The message text is what tells a missing table from other prepare failures, and it describes
  // the connection's latest call, so ask before running anything else on db.
  return std::strstr(sqlite3_errmsg(db), "no such table") != nullptr;
}

}  // namespace

// Reads meta, segments, tracks and the track count in turn, each statement in its own block so
// that it is finalized before the COMMIT. Every exit after a successful BEGIN ends the
// transaction, by COMMIT, by the ROLLBACK in fail or by the one for a catalog without manifest
// tables.
Result<IndexManifest> CatalogStore::readIndexManifest() {
  IndexManifest manifest;
  std::string error;
  // One read transaction: the three tables as of one moment, whatever writers do meanwhile.
  if (!exec(db_.get(), "BEGIN", error)) return makeError(error);
  // The error is built before the ROLLBACK, because running another statement replaces the
  // connection's message and code.
  const auto fail = [&](const char* what) -> Result<IndexManifest> {
    Error e = makeError(sqliteError(db_.get(), what), sqlite3_extended_errcode(db_.get()));
    std::string ignored;
    exec(db_.get(), "ROLLBACK", ignored);
    return e;
  };
  {
    Statement meta(db_.get(),
                   "SELECT key, value FROM index_meta WHERE key IN ('settings', 'hashing')");
    if (!meta.ok()) {
      // Only a missing table counts as an empty manifest. Any other prepare failure, such as a
      // locked or damaged file, must surface, or the catalog would pass for one without an index.
      if (!isMissingTable(db_.get())) return fail("cannot read the index manifest");
      exec(db_.get(), "ROLLBACK", error);
      return manifest;
    }
    int rc;
    // The query admits two keys, so a row that is not 'settings' is 'hashing'. A key without a row
    // leaves its field empty, which filingSettings takes as not recorded.
    while ((rc = meta.step()) == SQLITE_ROW) {
      (meta.text(0) == "settings" ? manifest.settingsKey : manifest.hashing) = meta.text(1);
    }
    // A loop that ends with anything but SQLITE_DONE broke off early, so the rows gathered so far
    // are dropped rather than returned as a whole manifest.
    if (rc != SQLITE_DONE) return fail("cannot read the index manifest");
  }
  {
    Statement segments(db_.get(), "SELECT id, file, posting_count FROM index_segments ORDER BY id");
    if (!segments.ok()) return fail("cannot read the index manifest");
    int rc;
    while ((rc = segments.step()) == SQLITE_ROW) {
      manifest.segments.push_back(IndexSegment{sqlite3_column_int64(segments.get(), 0),
                                               segments.text(1),
                                               sqlite3_column_int64(segments.get(), 2)});
    }
    if (rc != SQLITE_DONE) return fail("cannot read the index manifest");
  }
  {
    Statement tracks(db_.get(),
                     "SELECT track_id, segment, posting_count, duration_seconds FROM index_tracks"
                     " ORDER BY track_id");
    if (!tracks.ok()) return fail("cannot read the index manifest");
    int rc;
    while ((rc = tracks.step()) == SQLITE_ROW) {
      manifest.tracks.push_back(IndexedTrack{
          sqlite3_column_int64(tracks.get(), 0), sqlite3_column_int64(tracks.get(), 1),
          sqlite3_column_int64(tracks.get(), 2), sqlite3_column_double(tracks.get(), 3)});
    }
    if (rc != SQLITE_DONE) return fail("cannot read the index manifest");
  }
  // Tracks stored by a writer that did not keep the manifest make the index incomplete.
  {
    Statement count(db_.get(), "SELECT COUNT(*) FROM tracks");
    if (!count.ok() || count.step() != SQLITE_ROW) return fail("cannot read the catalog");
    // With 10 rows in tracks and 9 manifest entries the key is emptied, so the manifest reads as
    // having no index. The hashing, segments and entries stay filled, so filingSettings still
    // finds the recorded kind.
    if (sqlite3_column_int64(count.get(), 0) != int64_t(manifest.tracks.size())) {
      manifest.settingsKey.clear();
    }
  }
  exec(db_.get(), "COMMIT", error);
  return manifest;
}

// The recorded hashing is tried first because it survives when readIndexManifest empties the
// settings key. Only the hashing is taken from the catalog; the other settings come from config.
Result<FingerprintConfig> filingSettings(const IndexManifest& manifest,
                                         const FingerprintConfig& config,
                                         const std::string& catalogPath) {
  if (!manifest.hashing.empty()) {
    const std::optional<Hashing> recorded = parseHashing(manifest.hashing);
    if (!recorded) {
      return makeError("catalog " + catalogPath + " files fingerprints of a kind (\"" +
                       manifest.hashing +
                       "\") that this version cannot read (it reads \"pairs\" and \"guided\");"
                       " use the version that made it, or convert it with"
                       " kavlo-recognition-catalog --catalog " +
                       catalogPath + " reindex --hashing pairs|guided");
    }
    return withHashing(config, *recorded);
  }
  if (!manifest.settingsKey.empty()) {
    return withHashing(config, hashingOfSettingsKey(manifest.settingsKey));
  }
  return config;
}

// Only manifest rows change here; the merged file is just named, and the replaced files are not
// touched. With an empty replaced list the new segment is registered with no tracks under it.
Result<int64_t> CatalogStore::replaceSegments(const std::vector<int64_t>& replaced,
                                              const std::string& mergedFile, int64_t postingCount) {
  int64_t merged = 0;
  Result<void> done = inTransaction([&]() -> Result<void> {
    Statement insert(db_.get(), "INSERT INTO index_segments(file, posting_count) VALUES (?1, ?2)");
    Statement move(db_.get(), "UPDATE index_tracks SET segment = ?1 WHERE segment = ?2");
    Statement forget(db_.get(), "DELETE FROM index_segments WHERE id = ?1");
    if (!insert.ok() || !move.ok() || !forget.ok()) {
      return makeError(sqliteError(db_.get(), "cannot merge the index"));
    }
    insert.bindText(1, mergedFile);
    sqlite3_bind_int64(insert.get(), 2, postingCount);
    if (insert.step() != SQLITE_DONE)
      return makeError(sqliteError(db_.get(), "cannot merge the index"));
    // Read right after the insert, since the next insert on this connection would change it. The
    // rowid serves as the segment's id.
    merged = sqlite3_last_insert_rowid(db_.get());
    // Each pass moves the tracks before deleting their old segment. Merging segments 3 and 5 into
    // 9 turns 3 into 9 in the track entries and deletes row 3, then does the same for 5. An id
    // with no rows matches nothing and is no error.
    for (int64_t segment : replaced) {
      sqlite3_bind_int64(move.get(), 1, merged);
      sqlite3_bind_int64(move.get(), 2, segment);
      sqlite3_bind_int64(forget.get(), 1, segment);
      if (move.step() != SQLITE_DONE || forget.step() != SQLITE_DONE) {
        return makeError(sqliteError(db_.get(), "cannot merge the index"));
      }
      // A statement that has been stepped refuses new bindings until it is reset, so without this
      // the next pass could not bind its own segment.
      sqlite3_reset(move.get());
      sqlite3_reset(forget.get());
    }
    return {};
  });
  // The id leaves this method only once the transaction has succeeded; after a failure the row it
  // names does not exist.
  if (!done) return done.error();
  return merged;
}

// The old entries go first, then meta, segments and tracks are written. The id field of the given
// segments is ignored: ids collects the new ones by position, and the track loop translates
// through it.
Result<void> CatalogStore::resetIndex(const std::string& settingsKey,
                                      const std::vector<IndexSegment>& segments,
                                      const std::vector<IndexedTrack>& tracks) {
  return inTransaction([&]() -> Result<void> {
    std::string error;
    // The index_meta rows need no delete, because the insert below replaces both keys.
    if (!exec(db_.get(), "DELETE FROM index_tracks; DELETE FROM index_segments;", error)) {
      return makeError(error);
    }
    Statement meta(db_.get(),
                   "INSERT OR REPLACE INTO index_meta(key, value) VALUES ('settings', ?1),"
                   " ('hashing', ?2)");
    Statement segment(db_.get(), "INSERT INTO index_segments(file, posting_count) VALUES (?1, ?2)");
    Statement track(db_.get(),
                    "INSERT INTO index_tracks(track_id, segment, posting_count, duration_seconds)"
                    " VALUES (?1, ?2, ?3, ?4)");
    if (!meta.ok() || !segment.ok() || !track.ok()) {
      return makeError(sqliteError(db_.get(), "cannot write the index manifest"));
    }
    meta.bindText(1, settingsKey);
    // The hashing is derived from the key instead of being passed in, so the two rows cannot
    // disagree.
    meta.bindText(2, hashingName(hashingOfSettingsKey(settingsKey)));
    if (meta.step() != SQLITE_DONE) {
      return makeError(sqliteError(db_.get(), "cannot write the index manifest"));
    }
    std::vector<int64_t> ids;
    for (const IndexSegment& s : segments) {
      segment.bindText(1, s.file);
      sqlite3_bind_int64(segment.get(), 2, s.postingCount);
      if (segment.step() != SQLITE_DONE) {
        return makeError(sqliteError(db_.get(), "cannot write the index manifest"));
      }
      sqlite3_reset(segment.get());
      ids.push_back(sqlite3_last_insert_rowid(db_.get()));
    }
    for (const IndexedTrack& t : tracks) {
      // With two segments that were given ids 7 and 8, a track's segment 1 is stored as 8, while 2
      // or -1 is refused. The error makes the body fail, so the deletes above do not take effect
      // either.
      if (t.segment < 0 || size_t(t.segment) >= ids.size()) {
        return makeError("index manifest names no such segment");
      }
      sqlite3_bind_int64(track.get(), 1, t.trackId);
      sqlite3_bind_int64(track.get(), 2, ids[size_t(t.segment)]);
      sqlite3_bind_int64(track.get(), 3, t.postingCount);
      sqlite3_bind_double(track.get(), 4, t.durationSeconds);
      if (track.step() != SQLITE_DONE) {
        return makeError(sqliteError(db_.get(), "cannot write the index manifest"));
      }
      sqlite3_reset(track.get());
    }
    return {};
  });
}

// Forgets the rows and returns the file names; the files themselves are not deleted here.
Result<std::vector<std::string>> CatalogStore::dropEmptySegments() {
  std::vector<std::string> files;
  Result<void> dropped = inTransaction([&]() -> Result<void> {
    // When index_tracks is empty, NOT IN holds for every row, so all segments are dropped.
    Statement empty(db_.get(),
                    "SELECT id, file FROM index_segments WHERE id NOT IN"
                    " (SELECT DISTINCT segment FROM index_tracks)");
    Statement forget(db_.get(), "DELETE FROM index_segments WHERE id = ?1");
    if (!empty.ok() || !forget.ok())
      return makeError(sqliteError(db_.get(), "cannot tidy the index"));
    // Ids are gathered before any delete, so the SELECT is not walking index_segments while its
    // rows disappear.
    std::vector<int64_t> ids;
    int rc;
    while ((rc = empty.step()) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(empty.get(), 0));
      files.push_back(empty.text(1));
    }
    if (rc != SQLITE_DONE) return makeError(sqliteError(db_.get(), "cannot tidy the index"));
    for (int64_t id : ids) {
      sqlite3_bind_int64(forget.get(), 1, id);
      if (forget.step() != SQLITE_DONE)
        return makeError(sqliteError(db_.get(), "cannot tidy the index"));
      sqlite3_reset(forget.get());
    }
    return {};
  });
  // On failure the names already collected are discarded, since their segments are still in the
  // manifest and their files still count as in use.
  if (!dropped) return dropped.error();
  return files;
}

}  // namespace kavlo::recognition
