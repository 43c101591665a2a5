// The forms the index could have taken, measured on the same postings as the segment files:
// SQLite's own indexed table (hash, track, value as a WITHOUT ROWID primary key) and, when built
// with LMDB, an LMDB database of sorted duplicates (hash -> track and value, 8 bytes each).
// Prints bytes per posting and the median time of a lookup of a stored hash for each.
//
//   kavlo-catalog-index-bench forms --catalog CATALOG --work FOLDER [--tracks N]
#include "other_forms.h"

#include "monotonic_seconds.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "recognition/fingerprint/reference_postings.h"
#include "recognition/index/index_reader.h"
#include "recognition/store/catalog_store.h"

#ifdef KAVLO_BENCH_WITH_LMDB
#include <lmdb.h>
#endif

using namespace kavlo;
using namespace kavlo::recognition;

namespace {

double now() {
  return monotonicSeconds();
}

// Gives the file's length, not the disk blocks it occupies; a file that can't be examined counts
// as 0.
uint64_t bytesOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

struct Row {
  uint32_t hash, track, value;
};

// Sorts the caller's vector in place and converts seconds to microseconds. For an even count it
// takes the upper middle value, and for no values it gives 0.
double medianMicros(std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2] * 1e6;
}

// Postings and hours are both divisors and must be above zero. For example, 80,000,000 bytes for
// 10,000,000 postings over 4 hours print as 8.00 bytes a posting and 20.00 MB per hour.
void report(const char* form, uint64_t bytes, size_t postings, double hours,
            std::vector<double>& times) {
  std::printf("  %-28s %6.2f bytes a posting, %6.2f MB per hour, lookup median %7.1f us\n", form,
              double(bytes) / double(postings), double(bytes) / 1e6 / hours, medianMicros(times));
}

}  // namespace

// Collects the postings in memory once, then builds, measures and deletes each alternative form in
// turn, and finally measures the existing segment files. All forms answer the same list of probes.
int compareForms(const std::string& catalogPath, const std::string& work, size_t maxTracks) {
  const FingerprintConfig config;
  auto store = CatalogStore::openReadOnly(catalogPath, config);
  if (!store) {
    std::fprintf(stderr, "bench: %s\n", store.error().message.c_str());
    return 1;
  }
  std::vector<Row> rows;
  double seconds = 0;
  size_t tracks = 0;
  std::vector<Posting> postings;
  auto read = (*store)->forEachTrack([&](const CatalogTrack& t) -> Result<void> {
    // Tracks past the limit are passed over with a success result, so reaching the limit is not
    // reported as a failed read.
    if (tracks >= maxTracks) return {};
    referencePostings(t.peaks, config, postings);
    for (const Posting& p : postings) rows.push_back(Row{p.hash, uint32_t(t.id), p.value});
    seconds += t.metadata.durationSeconds;
    ++tracks;
    return {};
  });
  if (!read) {
    std::fprintf(stderr, "bench: %s\n", read.error().message.c_str());
    return 1;
  }
  // This is the order of SQLite's primary key and of LMDB's keys and duplicates, so both are
  // filled in ascending order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.hash != b.hash     ? a.hash < b.hash
           : a.track != b.track ? a.track < b.track
                                : a.value < b.value;
  });
  const double hours = seconds / 3600;
  std::mt19937 random(7);
  std::vector<uint32_t> probes;
  // Probes are drawn from the rows, so each one exists in the two forms built here, and a hash
  // with many postings is drawn proportionally more often.
  for (int i = 0; i < 20000; ++i) probes.push_back(rows[random() % rows.size()].hash);
  std::printf("index forms on %zu tracks (%.1f h, %zu postings):\n", tracks, hours, rows.size());

  // SQLite table.
  const std::string sqlitePath = work + "/form.sqlite";
  // A file left from an earlier run would make CREATE TABLE fail and distort the size.
  std::remove(sqlitePath.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(sqlitePath.c_str(), &db);
  // The transaction opened here holds all the inserts; otherwise each would be a transaction of
  // its own. The table must also exist before the insert can be prepared.
  sqlite3_exec(
      db,
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE postings(hash INTEGER,"
      " track INTEGER, value INTEGER, PRIMARY KEY(hash, track, value)) WITHOUT ROWID;"
      " BEGIN;",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO postings VALUES (?1, ?2, ?3)", -1, &insert,
                     nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_int64(insert, 1, r.hash);
    sqlite3_bind_int64(insert, 2, r.track);
    sqlite3_bind_int64(insert, 3, r.value);
    sqlite3_step(insert);
    // A stepped statement has to be reset before its parameters can be bound again.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // VACUUM can't run inside a transaction, so the commit comes first. It rewrites the file
  // compactly, so the size measured below has no leftover free pages.
  sqlite3_exec(db, "COMMIT; VACUUM;", nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  // The hash is the first column of the primary key, so the lookup is a range scan of the table's
  // own tree and needs no separate index.
  sqlite3_prepare_v2(db, "SELECT track, value FROM postings WHERE hash = ?1", -1, &select, nullptr);
  std::vector<double> times;
  size_t found = 0;
  for (uint32_t hash : probes) {
    const double t = now();
    sqlite3_bind_int64(select, 1, hash);
    while (sqlite3_step(select) == SQLITE_ROW) ++found;
    sqlite3_reset(select);
    times.push_back(now() - t);
  }
  // The statement is finalized first because sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(select);
  sqlite3_close(db);
  report("SQLite WITHOUT ROWID table", bytesOf(sqlitePath), rows.size(), hours, times);
  std::remove(sqlitePath.c_str());

#ifdef KAVLO_BENCH_WITH_LMDB
  const std::string lmdbPath = work + "/form.lmdb";
  std::remove(lmdbPath.c_str());
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  // This is the upper limit of the map, 64 GiB, not space used at once; writes fail when it is
  // reached.
  mdb_env_set_mapsize(env, size_t(64) << 30);
  // With MDB_NOSUBDIR the path is the data file itself and the lock file gets the suffix "-lock",
  // which is why both are removed at the end.
  mdb_env_open(env, lmdbPath.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644);
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, 0, &txn);
  MDB_dbi dbi;
  // Integer keys are compared in the machine's own byte order, so the hash is passed as it stands,
  // unlike the values.
  mdb_dbi_open(txn, nullptr, MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERKEY, &dbi);
  size_t stored = 0;
  for (const Row& r : rows) {
    uint32_t hash = r.hash;
    // Big-endian, so that the byte order LMDB sorts duplicates by is the rows' order.
    const uint64_t entry = (uint64_t(r.track) << 32) | r.value;
    uint8_t bytes[8];
    // The highest byte goes first: track 1 with value 2 becomes 0 0 0 1 0 0 0 2.
    for (int b = 0; b < 8; ++b) bytes[b] = uint8_t(entry >> (56 - 8 * b));
    MDB_val key{sizeof hash, &hash}, val{sizeof bytes, bytes};
    if (mdb_put(txn, dbi, &key, &val, 0) == 0) ++stored;
  }
  if (mdb_txn_commit(txn) != 0 || stored != rows.size()) {
    std::printf("  LMDB: %zu of %zu postings stored\n", stored, rows.size());
  }
  // The vector still holds SQLite's times, which would otherwise enter LMDB's median.
  times.clear();
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_cursor* cursor = nullptr;
  mdb_cursor_open(txn, dbi, &cursor);
  for (uint32_t hash : probes) {
    const double t = now();
    MDB_val key{sizeof hash, &hash}, val{};
    // MDB_SET_KEY lands on the hash's first duplicate, so the loop counts before it advances.
    if (mdb_cursor_get(cursor, &key, &val, MDB_SET_KEY) == 0) {
      do {
        ++found;
      } while (mdb_cursor_get(cursor, &key, &val, MDB_NEXT_DUP) == 0);
    }
    times.push_back(now() - t);
  }
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  mdb_env_close(env);
  report("LMDB sorted duplicates", bytesOf(lmdbPath), rows.size(), hours, times);
  std::remove(lmdbPath.c_str());
  std::remove((lmdbPath + "-lock").c_str());
#else
  std::printf("  LMDB: not measured (built without liblmdb-dev)\n");
#endif

  // The segment files, as the catalog holds them (all of its tracks).
  auto reader = index::IndexReader::open(catalogPath, config);
  if (!reader) {
    std::fprintf(stderr, "bench: %s\n", reader.error().message.c_str());
    return 1;
  }
  Result<IndexManifest> manifest = (*store)->readIndexManifest();
  uint64_t segmentBytes = 0;
  // The segments' size is the sum of the files the manifest lists.
  for (const IndexSegment& s : manifest->segments) {
    segmentBytes += bytesOf(index::indexFolderOf(catalogPath) + "/" + s.file);
  }
  times.clear();
  std::vector<PostingHit> hits;
  for (uint32_t hash : probes) {
    const double t = now();
    hits.clear();
    (*reader)->lookup(hash, hits);
    found += hits.size();
    times.push_back(now() - t);
  }
  // Divides by the index's own totals, not by rows, because the segments cover the whole catalog
  // even when maxTracks limited the other forms.
  report("segment files (whole catalog)", segmentBytes, size_t((*reader)->totals().postingCount),
         (*reader)->totals().totalSeconds / 3600, times);
  // The count runs over all forms, so the status is 1 only if no lookup in any of them found a
  // posting.
  return found > 0 ? 0 : 1;
}
