#include "recognition/store/catalog_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json/bounded_json.h"
#include "recognition/fingerprint/catalog_path.h"
#include "recognition/store/sqlite_statement.h"

namespace kavlo::recognition {
namespace {

// Version 2 added the index manifest; version 1 catalogs are read and upgraded by writers.
constexpr int kSchemaVersion = 2;
// How long a writer waits for another one, and a reader for a writer of a rollback-journal
// catalog, before giving up with "database is locked".
constexpr int kBusyTimeoutMs = 30000;
constexpr int kPeakBytes = 6;  // 32-bit frame in 1/8 frames, 16-bit log bin in 1/16 bins
constexpr double kFrameScale = 8.0;
constexpr double kLogBinScale = 16.0;

// The analysis settings a catalog's peaks depend on, as stored text.
std::string analysisKey(const FingerprintConfig& c) {
  char text[160];
  std::snprintf(text, sizeof text, "rate=%d fft=%d hop=%d min=%.1f max=%.1f bpo=%.2f", c.sampleRate,
                c.fftSize, c.hopSize, c.minFrequencyHz, c.maxFrequencyHz, c.binsPerOctave);
  return text;
}

// True when SQLite's failure means the file holds no catalog (rather than that it could not be
// read): not a database at all, or a database without the catalog's table.
bool isNotACatalog(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  return (code & 0xff) == SQLITE_NOTADB ||
         (code == SQLITE_ERROR && std::strstr(sqlite3_errmsg(db), "no such table") != nullptr);
}

// Checks that the open database is a catalog made with these analysis settings.
bool checkCatalog(sqlite3* db, const FingerprintConfig& config, std::string& error) {
  Statement query(db, "SELECT key, value FROM catalog_meta");
  if (!query.ok()) {
    error = isNotACatalog(db)
                ? "not a recognition catalog (" + std::string(sqlite3_errmsg(db)) + ")"
                : sqliteError(db, "cannot read the catalog");
    return false;
  }
  std::string version, analysis;
  int rc;
  while ((rc = query.step()) == SQLITE_ROW) {
    if (query.text(0) == "schema") version = query.text(1);
    if (query.text(0) == "analysis") analysis = query.text(1);
  }
  if (rc != SQLITE_DONE) {
    error = sqliteError(db, "cannot read the catalog");
    return false;
  }
  if (version != std::to_string(kSchemaVersion) && version != "1") {
    error = "unsupported catalog version \"" + version + "\"";
    return false;
  }
  if (analysis != analysisKey(config)) {
    error = "catalog made with other analysis settings (" + analysis + "); rebuild it";
    return false;
  }
  return true;
}

bool createSchema(sqlite3* db, const FingerprintConfig& config, std::string& error) {
  if (!exec(db,
            "BEGIN IMMEDIATE;"
            "CREATE TABLE IF NOT EXISTS catalog_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS tracks("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " source_file TEXT NOT NULL UNIQUE,"
            " title TEXT NOT NULL, subtitle TEXT NOT NULL, artist TEXT NOT NULL,"
            " genres TEXT NOT NULL, web_url TEXT NOT NULL,"
            " apple_music_id TEXT NOT NULL, shazam_id TEXT NOT NULL,"
            " duration_seconds REAL NOT NULL, peak_count INTEGER NOT NULL, peaks BLOB NOT NULL);"
            "CREATE TABLE IF NOT EXISTS index_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS index_segments(id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " file TEXT NOT NULL UNIQUE, posting_count INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS index_tracks(track_id INTEGER PRIMARY KEY,"
            " segment INTEGER NOT NULL, posting_count INTEGER NOT NULL,"
            " duration_seconds REAL NOT NULL);"
            "CREATE INDEX IF NOT EXISTS index_tracks_by_segment ON index_tracks(segment);",
            error)) {
    return false;
  }
  Statement count(db, "SELECT COUNT(*) FROM catalog_meta");
  if (!count.ok() || count.step() != SQLITE_ROW) {
    error = sqliteError(db, "cannot read the catalog");
    exec(db, "ROLLBACK", error);
    return false;
  }
  if (sqlite3_column_int64(count.get(), 0) == 0) {
    Statement insert(db, "INSERT INTO catalog_meta(key, value) VALUES (?1, ?2)");
    insert.bindText(1, "schema");
    insert.bindText(2, std::to_string(kSchemaVersion));
    bool ok = insert.step() == SQLITE_DONE;
    sqlite3_reset(insert.get());
    insert.bindText(1, "analysis");
    insert.bindText(2, analysisKey(config));
    ok = ok && insert.step() == SQLITE_DONE;
    if (!ok) {
      error = sqliteError(db, "cannot initialise the catalog");
      std::string ignored;
      exec(db, "ROLLBACK", ignored);
      return false;
    }
  }
  // A version 1 catalog now has the manifest tables (empty: its index is built by the writer).
  if (!exec(db, "UPDATE catalog_meta SET value = '2' WHERE key = 'schema'", error)) {
    std::string ignored;
    exec(db, "ROLLBACK", ignored);
    return false;
  }
  return exec(db, "COMMIT", error);
}

// Opens name (a path, or a URI with SQLITE_OPEN_URI) for the catalog at path.
DatabaseHandle openDatabase(const std::string& path, const std::string& name, int flags,
                            std::string& error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  DatabaseHandle db(raw);
  if (rc != SQLITE_OK) {
    error = "cannot open catalog " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory");
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

// Refuses a path that exists but is no regular file before SQLite opens it: opening a FIFO
// blocks until something writes into it. A missing file is left to SQLite (created by writers,
// reported by readers).
bool checkRegularFile(const std::string& path, std::string& error) {
  if (const auto kind = nonRegularFileKind(path)) {
    error = "cannot open catalog " + path + ": it is " + *kind + ", not a catalog file";
    return false;
  }
  return true;
}

// Opens name read-only and checks that it is a usable catalog. Returns SQLITE_OK with db set, or
// the failure's extended SQLite code (-1 when SQLite could not tell) with error set.
int openAndCheck(const std::string& path, const std::string& name, int flags,
                 const FingerprintConfig& config, DatabaseHandle& db, std::string& error) {
  db = openDatabase(path, name, flags, error);
  if (!db) return -1;
  if (checkCatalog(db.get(), config, error)) return SQLITE_OK;
  error = "cannot use catalog " + path + ": " + error;
  const int code = sqlite3_extended_errcode(db.get());
  db.reset();
  return code == SQLITE_OK ? -1 : code;
}

// A writer killed in the middle of a rollback-journal transaction leaves a hot journal that must
// be played back before anyone may read the file, and a read-only connection cannot do that.
// Opening the file read-write once does it (SQLite rolls the change back on the first read).
// False when this process may not write the file or its folder, or the playback failed.
bool rollBackInterruptedChange(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  const DatabaseHandle db(raw);
  if (rc != SQLITE_OK) return false;
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  std::string ignored;
  return sqlite3_db_readonly(raw, "main") == 0 &&
         exec(raw, "SELECT COUNT(*) FROM sqlite_master", ignored);
}

std::string interruptedChangeText(const std::string& path) {
  return "a writer was interrupted in the middle of a change, which must be rolled back (from " +
         path +
         "-journal) before the catalog can be read, and this user may not write the file and its"
         " folder; run kavlo-recognition-catalog info on it as a user who may";
}

// Puts the file in write-ahead-log mode (a no-op when it is already). Switching needs a moment
// without other connections, and SQLite reports a busy file here without waiting for it, so
// the switch is retried for as long as the busy timeout.
bool useWriteAheadLog(sqlite3* db, std::string& error) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    if (exec(db, "PRAGMA journal_mode=WAL", error)) return true;
    if ((sqlite3_extended_errcode(db) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Makes a new catalog file at path whole or not at all: the schema is written to a file of its
// own beside it, which is then linked into place, so that a writer killed while creating the
// catalog never leaves a file there that holds no catalog. When another writer created the
// catalog meanwhile, theirs is kept.
bool createCatalogFile(const std::string& path, const FingerprintConfig& config,
                       std::string& error) {
  const std::string scratch = path + ".new-" + std::to_string(::getpid());
  const auto removeScratch = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      ::unlink((scratch + suffix).c_str());
  };
  removeScratch();
  DatabaseHandle db =
      openDatabase(path, scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  if (!db) return false;
  const bool made = useWriteAheadLog(db.get(), error) && createSchema(db.get(), config, error);
  // Closing the only connection copies the log into the file and removes it; whether that
  // worked decides whether the file is placed.
  const bool closed = sqlite3_close(db.release()) == SQLITE_OK;
  if (!made || !closed) {
    if (made) error = "cannot finish the new catalog file " + scratch;
    removeScratch();
    return false;
  }
  bool placed = ::link(scratch.c_str(), path.c_str()) == 0 || errno == EEXIST;
  if (!placed && !fileExists(path)) {
    // A file system without hard links: a plain rename, which only another writer creating the
    // same catalog at this very moment could race.
    placed = ::rename(scratch.c_str(), path.c_str()) == 0;
  }
  if (!placed) error = "cannot create catalog " + path + ": " + std::strerror(errno);
  removeScratch();
  return placed;
}

}  // namespace

namespace {

// Peaks blobs: the compact form is "KVP2", a varint count, then per peak a varint frame step
// from the previous peak (1/8 frames, zigzag) and a 16-bit log bin (1/16 bins). Blobs of the
// first form (6 bytes a peak: 32-bit frame, 16-bit log bin) are still read; no such blob can
// begin with the magic (its frame would lie past a hundred million frames).
constexpr char kCompactMagic[4] = {'K', 'V', 'P', '2'};

void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(char(uint8_t(value) | 0x80));
    value >>= 7;
  }
  out.push_back(char(value));
}

bool readVarint(const unsigned char*& at, const unsigned char* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && at < end; shift += 7) {
    const unsigned char byte = *at++;
    value |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

bool decodeFixedPeaks(const unsigned char* in, size_t bytes, PeakList& peaks) {
  if (bytes % kPeakBytes != 0) return false;
  peaks.resize(bytes / kPeakBytes);
  for (size_t i = 0; i < peaks.size(); ++i, in += kPeakBytes) {
    uint32_t frame = 0;
    for (int b = 0; b < 4; ++b) frame |= uint32_t(in[b]) << (8 * b);
    const uint16_t logBin = uint16_t(in[4] | (in[5] << 8));
    peaks[i] = Peak{float(frame / kFrameScale), float(logBin / kLogBinScale), 0.0f};
  }
  return true;
}

}  // namespace

std::string encodePeaks(const PeakList& peaks) {
  std::string blob(kCompactMagic, sizeof kCompactMagic);
  appendVarint(blob, peaks.size());
  int64_t previous = 0;
  for (const Peak& peak : peaks) {
    const int64_t frame = std::lround(std::max(0.0f, peak.frame) * kFrameScale);
    const int64_t step = frame - previous;
    previous = frame;
    appendVarint(blob, step >= 0 ? uint64_t(step) << 1 : (uint64_t(-step) << 1) - 1);
    const double bin = std::clamp(double(peak.logBin) * kLogBinScale, 0.0, 65535.0);
    const uint16_t logBin = uint16_t(std::lround(bin));
    blob.push_back(char(uint8_t(logBin)));
    blob.push_back(char(uint8_t(logBin >> 8)));
  }
  return blob;
}

bool decodePeaks(const void* data, size_t bytes, PeakList& peaks) {
  const unsigned char* in = static_cast<const unsigned char*>(data);
  if (bytes < sizeof kCompactMagic || std::memcmp(in, kCompactMagic, sizeof kCompactMagic) != 0) {
    return decodeFixedPeaks(in, bytes, peaks);
  }
  const unsigned char* at = in + sizeof kCompactMagic;
  const unsigned char* end = in + bytes;
  uint64_t count = 0;
  // Every peak takes at least three bytes.
  if (!readVarint(at, end, count) || count > uint64_t(end - at) / 3) return false;
  peaks.resize(count);
  int64_t frame = 0;
  for (Peak& peak : peaks) {
    uint64_t zigzag = 0;
    if (!readVarint(at, end, zigzag) || end - at < 2) return false;
    frame += (zigzag & 1) ? -int64_t((zigzag + 1) >> 1) : int64_t(zigzag >> 1);
    const uint16_t logBin = uint16_t(at[0] | (at[1] << 8));
    at += 2;
    peak = Peak{float(double(frame) / kFrameScale), float(logBin / kLogBinScale), 0.0f};
  }
  return at == end;
}

CatalogStore::~CatalogStore() {
  // Copies what this writer logged into the main file when no reader needs the older pages, so
  // the file alone holds every stored track; the last connection to close also removes the log.
  if (writable_) {
    sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

void SqliteClose::operator()(sqlite3* db) const {
  sqlite3_close(db);
}

Result<std::unique_ptr<CatalogStore>> CatalogStore::openReadOnly(const std::string& path,
                                                                 const FingerprintConfig& config) {
  std::string error;
  if (path.empty()) return makeError("no catalog path");
  if (!checkRegularFile(path, error)) return makeError(error);
  DatabaseHandle db;
  int code = openAndCheck(path, path, SQLITE_OPEN_READONLY, config, db, error);
  if (code == SQLITE_READONLY_ROLLBACK && rollBackInterruptedChange(path)) {
    code = openAndCheck(path, path, SQLITE_OPEN_READONLY, config, db, error);
  }
  if (code == SQLITE_READONLY_ROLLBACK) {
    return makeError("cannot open catalog " + path + ": " + interruptedChangeText(path), code);
  }
  if (code == SQLITE_READONLY_DIRECTORY || code == SQLITE_READONLY_CANTINIT) {
    // A catalog in write-ahead-log mode whose folder takes no new files: a reader cannot create
    // the log's index beside it. Without a log file no writer can have run since the last one
    // closed (a writer needs that folder too), so the main file is the whole catalog and is
    // read as unchanging.
    if (fileExists(path + "-wal")) {
      return makeError("cannot open catalog " + path +
                           ": its folder is read-only and the write-ahead log beside it (" + path +
                           "-wal) cannot be read without " + path +
                           "-shm; open the catalog once with write access to its folder",
                       code);
    }
    code = openAndCheck(path, sqliteUri(path, "immutable=1"),
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, config, db, error);
  }
  if (code != SQLITE_OK) return makeError(error, code);
  return std::unique_ptr<CatalogStore>(new CatalogStore(std::move(db), path));
}

Result<std::unique_ptr<CatalogStore>> CatalogStore::openForWriting(
    const std::string& path, const FingerprintConfig& config) {
  std::string error;
  if (!checkRegularFile(path, error)) return makeError(error);
  if (!folderIsWritable(path)) {
    // The write-ahead log and its index live beside the catalog.
    return makeError("cannot write catalog " + path + ": its folder is read-only for this user");
  }
  if (!fileExists(path) && !createCatalogFile(path, config, error)) return makeError(error);
  DatabaseHandle db = openDatabase(path, path, SQLITE_OPEN_READWRITE, error);
  if (!db) return makeError(error);
  sqlite3* const raw = db.get();
  std::unique_ptr<CatalogStore> store(new CatalogStore(std::move(db), path));
  if (sqlite3_db_readonly(raw, "main") == 1) {
    return makeError("cannot write catalog " + path + ": the file is read-only for this user");
  }
  // The catalog stays in write-ahead-log mode: readers never meet a rollback journal that only
  // a writer could play back, and writers never switch modes under each other.
  if (!useWriteAheadLog(raw, error)) return makeError("cannot use catalog " + path + ": " + error);
  store->writable_ = true;
  if (!createSchema(raw, config, error) || !checkCatalog(raw, config, error)) {
    return makeError("cannot use catalog " + path + ": " + error);
  }
  return store;
}

namespace {

TrackMetadata metadataOfRow(Statement& query, int first) {
  TrackMetadata m;
  m.sourceFile = query.text(first);
  m.title = query.text(first + 1);
  m.subtitle = query.text(first + 2);
  m.artist = query.text(first + 3);
  const nlohmann::json genres = common::parseBoundedJson(query.text(first + 4));
  if (genres.is_array()) {
    for (const auto& genre : genres) {
      if (genre.is_string()) m.genres.push_back(genre.get<std::string>());
    }
  }
  m.webURL = query.text(first + 5);
  m.appleMusicID = query.text(first + 6);
  m.shazamID = query.text(first + 7);
  m.durationSeconds = sqlite3_column_double(query.get(), first + 8);
  return m;
}

constexpr const char* kTrackColumns =
    "id, source_file, title, subtitle, artist, genres, web_url, apple_music_id, shazam_id,"
    " duration_seconds";

// Reads the tracks in id order, with their peaks when withPeaks, and hands each to visit.
Result<void> readTracks(sqlite3* db, bool withPeaks,
                        const std::function<Result<void>(CatalogTrack&)>& visit) {
  const std::string sql = std::string("SELECT ") + kTrackColumns + (withPeaks ? ", peaks" : "") +
                          " FROM tracks ORDER BY id";
  Statement query(db, sql.c_str());
  if (!query.ok()) return makeError(sqliteError(db, "cannot read the catalog"));
  int rc;
  while ((rc = query.step()) == SQLITE_ROW) {
    CatalogTrack track;
    track.id = sqlite3_column_int64(query.get(), 0);
    track.metadata = metadataOfRow(query, 1);
    if (withPeaks) {
      const void* blob = sqlite3_column_blob(query.get(), 10);
      const int bytes = sqlite3_column_bytes(query.get(), 10);
      if (!decodePeaks(blob, size_t(bytes), track.peaks)) {
        return makeError("track " + std::to_string(track.id) + " has damaged fingerprint data");
      }
    }
    if (Result<void> visited = visit(track); !visited) return visited;
  }
  if (rc != SQLITE_DONE) return makeError(sqliteError(db, "cannot read the catalog"));
  return {};
}

}  // namespace

Result<void> CatalogStore::forEachTrack(
    const std::function<Result<void>(const CatalogTrack&)>& visit) {
  return readTracks(db_.get(), true, [&](CatalogTrack& track) { return visit(track); });
}

Result<std::vector<CatalogTrack>> CatalogStore::loadTracks(bool withPeaks) {
  std::vector<CatalogTrack> tracks;
  Result<void> read = readTracks(db_.get(), withPeaks, [&](CatalogTrack& track) -> Result<void> {
    tracks.push_back(std::move(track));
    return {};
  });
  if (!read) return read.error();
  return tracks;
}

Result<TrackMetadata> CatalogStore::trackMetadata(int64_t id) {
  const std::string sql = std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE id = ?1";
  Statement query(db_.get(), sql.c_str());
  if (!query.ok()) return makeError(sqliteError(db_.get(), "cannot read the catalog"));
  sqlite3_bind_int64(query.get(), 1, id);
  const int rc = query.step();
  if (rc == SQLITE_DONE) {
    return makeError("no track with id " + std::to_string(id), kTrackNotFound);
  }
  if (rc != SQLITE_ROW) return makeError(sqliteError(db_.get(), "cannot read the catalog"));
  return metadataOfRow(query, 1);
}

Result<void> CatalogStore::inTransaction(const std::function<Result<void>()>& body) {
  std::string error;
  if (!exec(db_.get(), "BEGIN IMMEDIATE", error)) return makeError(error);
  Result<void> done = body();
  if (done && !exec(db_.get(), "COMMIT", error)) done = makeError(error);
  if (!done) {
    std::string ignored;
    exec(db_.get(), "ROLLBACK", ignored);
  }
  return done;
}

Result<int64_t> CatalogStore::putTrack(
    const TrackMetadata& m, const PeakList& peaks,
    const std::function<Result<FiledPostings>(int64_t trackId)>& fileTrack) {
  int64_t id = 0;
  const std::string blob = encodePeaks(peaks);
  Result<void> stored = inTransaction([&]() -> Result<void> {
    nlohmann::json genres = nlohmann::json::array();
    for (const auto& genre : m.genres) genres.push_back(genre);
    Statement upsert(db_.get(),
                     "INSERT INTO tracks(source_file, title, subtitle, artist, genres, web_url,"
                     " apple_music_id, shazam_id, duration_seconds, peak_count, peaks)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
                     " ON CONFLICT(source_file) DO UPDATE SET title = excluded.title,"
                     " subtitle = excluded.subtitle, artist = excluded.artist,"
                     " genres = excluded.genres, web_url = excluded.web_url,"
                     " apple_music_id = excluded.apple_music_id, shazam_id = excluded.shazam_id,"
                     " duration_seconds = excluded.duration_seconds,"
                     " peak_count = excluded.peak_count, peaks = excluded.peaks");
    Statement lookup(db_.get(), "SELECT id FROM tracks WHERE source_file = ?1");
    Statement segment(db_.get(), "INSERT INTO index_segments(file, posting_count) VALUES (?1, ?2)");
    Statement file(db_.get(),
                   "INSERT OR REPLACE INTO index_tracks(track_id, segment, posting_count,"
                   " duration_seconds) VALUES (?1, ?2, ?3, ?4)");
    if (!upsert.ok() || !lookup.ok() || !segment.ok() || !file.ok()) {
      return makeError(sqliteError(db_.get(), "cannot store the track"));
    }
    upsert.bindText(1, m.sourceFile);
    upsert.bindText(2, m.title);
    upsert.bindText(3, m.subtitle);
    upsert.bindText(4, m.artist);
    upsert.bindText(5, genres.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    upsert.bindText(6, m.webURL);
    upsert.bindText(7, m.appleMusicID);
    upsert.bindText(8, m.shazamID);
    sqlite3_bind_double(upsert.get(), 9, m.durationSeconds);
    sqlite3_bind_int64(upsert.get(), 10, int64_t(peaks.size()));
    sqlite3_bind_blob(upsert.get(), 11, blob.data(), int(blob.size()), SQLITE_STATIC);
    if (upsert.step() != SQLITE_DONE)
      return makeError(sqliteError(db_.get(), "cannot store the track"));
    lookup.bindText(1, m.sourceFile);
    if (lookup.step() != SQLITE_ROW)
      return makeError(sqliteError(db_.get(), "cannot store the track"));
    id = sqlite3_column_int64(lookup.get(), 0);
    Result<FiledPostings> filed = fileTrack(id);
    if (!filed) return filed.error();
    segment.bindText(1, filed->segmentFile);
    sqlite3_bind_int64(segment.get(), 2, filed->postingCount);
    if (segment.step() != SQLITE_DONE) {
      return makeError(sqliteError(db_.get(), "cannot register the index segment"));
    }
    sqlite3_bind_int64(file.get(), 1, id);
    sqlite3_bind_int64(file.get(), 2, sqlite3_last_insert_rowid(db_.get()));
    sqlite3_bind_int64(file.get(), 3, filed->postingCount);
    sqlite3_bind_double(file.get(), 4, m.durationSeconds);
    if (file.step() != SQLITE_DONE)
      return makeError(sqliteError(db_.get(), "cannot index the track"));
    return {};
  });
  if (!stored) return stored.error();
  return id;
}

Result<void> CatalogStore::removeTrack(int64_t id) {
  return inTransaction([&]() -> Result<void> {
    Statement remove(db_.get(), "DELETE FROM tracks WHERE id = ?1");
    Statement unfile(db_.get(), "DELETE FROM index_tracks WHERE track_id = ?1");
    if (!remove.ok() || !unfile.ok()) {
      return makeError(sqliteError(db_.get(), "cannot remove the track"));
    }
    sqlite3_bind_int64(remove.get(), 1, id);
    if (remove.step() != SQLITE_DONE)
      return makeError(sqliteError(db_.get(), "cannot remove the track"));
    if (sqlite3_changes(db_.get()) == 0) {
      return makeError("no track with id " + std::to_string(id), kTrackNotFound);
    }
    sqlite3_bind_int64(unfile.get(), 1, id);
    if (unfile.step() != SQLITE_DONE)
      return makeError(sqliteError(db_.get(), "cannot remove the track"));
    return {};
  });
}

Result<CatalogInfo> CatalogStore::info() {
  Statement query(db_.get(),
                  "SELECT COUNT(*), COALESCE(SUM(duration_seconds), 0),"
                  " COALESCE(SUM(peak_count), 0) FROM tracks");
  if (!query.ok() || query.step() != SQLITE_ROW) {
    return makeError(sqliteError(db_.get(), "cannot read the catalog"));
  }
  CatalogInfo info;
  info.trackCount = sqlite3_column_int64(query.get(), 0);
  info.totalSeconds = sqlite3_column_double(query.get(), 1);
  info.peakCount = sqlite3_column_int64(query.get(), 2);
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) info.fileBytes = int64_t(st.st_size);
  return info;
}

}  // namespace kavlo::recognition
