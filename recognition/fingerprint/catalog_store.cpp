#include "recognition/fingerprint/catalog_store.h"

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

namespace kavlo::recognition {
namespace {

constexpr int kSchemaVersion = 1;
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

std::string sqliteError(sqlite3* db, const char* what) {
  return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void bindText(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    return value ? reinterpret_cast<const char*>(value) : "";
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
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
  if (version != std::to_string(kSchemaVersion)) {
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
            " duration_seconds REAL NOT NULL, peak_count INTEGER NOT NULL, peaks BLOB NOT NULL);",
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
  return exec(db, "COMMIT", error);
}

// Opens name (a path, or a URI with SQLITE_OPEN_URI) for the catalog at path.
sqlite3* openDatabase(const std::string& path, const std::string& name, int flags,
                      std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = "cannot open catalog " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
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
                 const FingerprintConfig& config, sqlite3*& db, std::string& error) {
  db = openDatabase(path, name, flags, error);
  if (!db) return -1;
  if (checkCatalog(db, config, error)) return SQLITE_OK;
  error = "cannot use catalog " + path + ": " + error;
  const int code = sqlite3_extended_errcode(db);
  sqlite3_close(db);
  db = nullptr;
  return code == SQLITE_OK ? -1 : code;
}

// A writer killed in the middle of a rollback-journal transaction leaves a hot journal that must
// be played back before anyone may read the file, and a read-only connection cannot do that.
// Opening the file read-write once does it (SQLite rolls the change back on the first read).
// False when this process may not write the file or its folder, or the playback failed.
bool rollBackInterruptedChange(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::string ignored;
  const bool ok = sqlite3_db_readonly(db, "main") == 0 &&
                  exec(db, "SELECT COUNT(*) FROM sqlite_master", ignored);
  sqlite3_close(db);
  return ok;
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
  sqlite3* db = openDatabase(path, scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  if (!db) return false;
  const bool made = useWriteAheadLog(db, error) && createSchema(db, config, error);
  // Closing the only connection copies the log into the file and removes it.
  const bool closed = sqlite3_close(db) == SQLITE_OK;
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

std::string encodePeaks(const PeakList& peaks) {
  std::string blob(peaks.size() * kPeakBytes, '\0');
  for (size_t i = 0; i < peaks.size(); ++i) {
    const uint32_t frame = uint32_t(std::lround(std::max(0.0f, peaks[i].frame) * kFrameScale));
    const double bin = std::clamp(double(peaks[i].logBin) * kLogBinScale, 0.0, 65535.0);
    const uint16_t logBin = uint16_t(std::lround(bin));
    unsigned char* out = reinterpret_cast<unsigned char*>(blob.data()) + i * kPeakBytes;
    for (int b = 0; b < 4; ++b) out[b] = uint8_t(frame >> (8 * b));
    out[4] = uint8_t(logBin);
    out[5] = uint8_t(logBin >> 8);
  }
  return blob;
}

bool decodePeaks(const void* data, size_t bytes, PeakList& peaks) {
  if (bytes % kPeakBytes != 0) return false;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  peaks.resize(bytes / kPeakBytes);
  for (size_t i = 0; i < peaks.size(); ++i, in += kPeakBytes) {
    uint32_t frame = 0;
    for (int b = 0; b < 4; ++b) frame |= uint32_t(in[b]) << (8 * b);
    const uint16_t logBin = uint16_t(in[4] | (in[5] << 8));
    peaks[i] = Peak{float(frame / kFrameScale), float(logBin / kLogBinScale), 0.0f};
  }
  return true;
}

CatalogStore::~CatalogStore() {
  // Copies what this writer logged into the main file when no reader needs the older pages, so
  // the file alone holds every stored track; the last connection to close also removes the log.
  if (writable_) {
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  sqlite3_close(db_);
}

std::unique_ptr<CatalogStore> CatalogStore::openReadOnly(const std::string& path,
                                                         const FingerprintConfig& config,
                                                         std::string& error) {
  if (path.empty()) {
    error = "no catalog path";
    return nullptr;
  }
  if (!checkRegularFile(path, error)) return nullptr;
  sqlite3* db = nullptr;
  int code = openAndCheck(path, path, SQLITE_OPEN_READONLY, config, db, error);
  if (code == SQLITE_READONLY_ROLLBACK && rollBackInterruptedChange(path)) {
    code = openAndCheck(path, path, SQLITE_OPEN_READONLY, config, db, error);
  }
  if (code == SQLITE_READONLY_ROLLBACK) {
    error = "cannot open catalog " + path + ": " + interruptedChangeText(path);
    return nullptr;
  }
  if (code == SQLITE_READONLY_DIRECTORY || code == SQLITE_READONLY_CANTINIT) {
    // A catalog in write-ahead-log mode whose folder takes no new files: a reader cannot create
    // the log's index beside it. Without a log file no writer can have run since the last one
    // closed (a writer needs that folder too), so the main file is the whole catalog and is
    // read as unchanging.
    if (fileExists(path + "-wal")) {
      error = "cannot open catalog " + path + ": its folder is read-only and the write-ahead log" +
              " beside it (" + path + "-wal) cannot be read without " + path +
              "-shm; open the catalog once with write access to its folder";
      return nullptr;
    }
    code = openAndCheck(path, sqliteUri(path, "immutable=1"),
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, config, db, error);
  }
  if (code != SQLITE_OK) return nullptr;
  error.clear();  // an earlier attempt's reason
  return std::unique_ptr<CatalogStore>(new CatalogStore(db, path));
}

std::unique_ptr<CatalogStore> CatalogStore::openForWriting(const std::string& path,
                                                           const FingerprintConfig& config,
                                                           std::string& error) {
  if (!checkRegularFile(path, error)) return nullptr;
  if (!folderIsWritable(path)) {
    // The write-ahead log and its index live beside the catalog.
    error = "cannot write catalog " + path + ": its folder is read-only for this user";
    return nullptr;
  }
  if (!fileExists(path) && !createCatalogFile(path, config, error)) return nullptr;
  sqlite3* db = openDatabase(path, path, SQLITE_OPEN_READWRITE, error);
  if (!db) return nullptr;
  std::unique_ptr<CatalogStore> store(new CatalogStore(db, path));
  if (sqlite3_db_readonly(db, "main") == 1) {
    error = "cannot write catalog " + path + ": the file is read-only for this user";
    return nullptr;
  }
  // The catalog stays in write-ahead-log mode: readers never meet a rollback journal that only
  // a writer could play back, and writers never switch modes under each other.
  if (!useWriteAheadLog(db, error)) {
    error = "cannot use catalog " + path + ": " + error;
    return nullptr;
  }
  store->writable_ = true;
  if (!createSchema(db, config, error) || !checkCatalog(db, config, error)) {
    error = "cannot use catalog " + path + ": " + error;
    return nullptr;
  }
  return store;
}

bool CatalogStore::loadTracks(bool withPeaks, std::vector<CatalogTrack>& tracks,
                              std::string& error) {
  Statement query(db_, withPeaks
                           ? "SELECT id, source_file, title, subtitle, artist, genres, web_url,"
                             " apple_music_id, shazam_id, duration_seconds, peaks FROM tracks"
                             " ORDER BY id"
                           : "SELECT id, source_file, title, subtitle, artist, genres, web_url,"
                             " apple_music_id, shazam_id, duration_seconds FROM tracks"
                             " ORDER BY id");
  if (!query.ok()) {
    error = sqliteError(db_, "cannot read the catalog");
    return false;
  }
  tracks.clear();
  int rc;
  while ((rc = query.step()) == SQLITE_ROW) {
    CatalogTrack track;
    track.id = sqlite3_column_int64(query.get(), 0);
    TrackMetadata& m = track.metadata;
    m.sourceFile = query.text(1);
    m.title = query.text(2);
    m.subtitle = query.text(3);
    m.artist = query.text(4);
    const nlohmann::json genres = common::parseBoundedJson(query.text(5));
    if (genres.is_array()) {
      for (const auto& genre : genres) {
        if (genre.is_string()) m.genres.push_back(genre.get<std::string>());
      }
    }
    m.webURL = query.text(6);
    m.appleMusicID = query.text(7);
    m.shazamID = query.text(8);
    m.durationSeconds = sqlite3_column_double(query.get(), 9);
    if (withPeaks) {
      const void* blob = sqlite3_column_blob(query.get(), 10);
      const int bytes = sqlite3_column_bytes(query.get(), 10);
      if (!decodePeaks(blob, size_t(bytes), track.peaks)) {
        error = "track " + std::to_string(track.id) + " has damaged fingerprint data";
        return false;
      }
    }
    tracks.push_back(std::move(track));
  }
  if (rc != SQLITE_DONE) {
    error = sqliteError(db_, "cannot read the catalog");
    return false;
  }
  return true;
}

int64_t CatalogStore::putTrack(const TrackMetadata& m, const PeakList& peaks, std::string& error) {
  if (!exec(db_, "BEGIN IMMEDIATE", error)) return 0;
  const std::string blob = encodePeaks(peaks);
  nlohmann::json genres = nlohmann::json::array();
  for (const auto& genre : m.genres) genres.push_back(genre);
  Statement upsert(db_,
                   "INSERT INTO tracks(source_file, title, subtitle, artist, genres, web_url,"
                   " apple_music_id, shazam_id, duration_seconds, peak_count, peaks)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
                   " ON CONFLICT(source_file) DO UPDATE SET title = excluded.title,"
                   " subtitle = excluded.subtitle, artist = excluded.artist,"
                   " genres = excluded.genres, web_url = excluded.web_url,"
                   " apple_music_id = excluded.apple_music_id, shazam_id = excluded.shazam_id,"
                   " duration_seconds = excluded.duration_seconds,"
                   " peak_count = excluded.peak_count, peaks = excluded.peaks");
  Statement lookup(db_, "SELECT id FROM tracks WHERE source_file = ?1");
  bool ok = upsert.ok() && lookup.ok();
  if (ok) {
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
    ok = upsert.step() == SQLITE_DONE;
  }
  int64_t id = 0;
  if (ok) {
    lookup.bindText(1, m.sourceFile);
    ok = lookup.step() == SQLITE_ROW;
    if (ok) id = sqlite3_column_int64(lookup.get(), 0);
  }
  if (!ok) {
    error = sqliteError(db_, "cannot store the track");
    std::string ignored;
    exec(db_, "ROLLBACK", ignored);
    return 0;
  }
  if (!exec(db_, "COMMIT", error)) {
    std::string ignored;
    exec(db_, "ROLLBACK", ignored);
    return 0;
  }
  return id;
}

bool CatalogStore::removeTrack(int64_t id, std::string& error) {
  Statement remove(db_, "DELETE FROM tracks WHERE id = ?1");
  if (!remove.ok()) {
    error = sqliteError(db_, "cannot remove the track");
    return false;
  }
  sqlite3_bind_int64(remove.get(), 1, id);
  if (remove.step() != SQLITE_DONE) {
    error = sqliteError(db_, "cannot remove the track");
    return false;
  }
  error.clear();
  return sqlite3_changes(db_) > 0;
}

std::optional<CatalogInfo> CatalogStore::info(std::string& error) {
  Statement query(db_,
                  "SELECT COUNT(*), COALESCE(SUM(duration_seconds), 0),"
                  " COALESCE(SUM(peak_count), 0) FROM tracks");
  if (!query.ok() || query.step() != SQLITE_ROW) {
    error = sqliteError(db_, "cannot read the catalog");
    return std::nullopt;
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
