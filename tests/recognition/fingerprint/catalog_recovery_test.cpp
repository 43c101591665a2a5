// The catalog file under interrupted, concurrent and unprivileged use: a hot rollback journal
// left by an interrupted writer, catalogs in read-only folders, paths that are no regular file,
// writers adding at the same moment, and a session that stops while its catalog is locked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "recognition/fingerprint/catalog_path.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/store/catalog_store.h"
#include "store_test_support.h"
#include "temp_dir.h"

namespace kavlo::recognition {
namespace {

namespace fs = std::filesystem;

std::string tempDir() {
  const std::string made = kavlo::testing::makeTempDir("kavlo-recover");
  if (!made.empty()) ::chmod(made.c_str(), 0755);  // readable by the unprivileged reader below
  return made;
}

PeakList peaks(size_t count) {
  PeakList list;
  for (size_t i = 0; i < count; ++i) list.push_back(Peak{float(i), float(i % 400), 0});
  return list;
}

TrackMetadata track(const std::string& source) {
  TrackMetadata m;
  m.title = "Title of " + source;
  m.artist = "Artist";
  m.durationSeconds = 10;
  m.sourceFile = source;
  return m;
}

// Writes a catalog holding the given sources (each with count peaks) and closes it.
void writeCatalog(const std::string& path, const std::vector<std::string>& sources,
                  size_t count = 50) {
  std::string error;
  auto store = testing::openForWriting(path, error);
  ASSERT_TRUE(store) << error;
  for (const std::string& source : sources) {
    auto id = testing::putPlainTrack(*store, track(source), peaks(count));
    ASSERT_TRUE(id) << id.error().message;
  }
}

std::vector<std::string> sourcesIn(const std::string& path, std::string& error) {
  auto store = testing::openReadOnly(path, error);
  if (!store) return {};
  auto loaded = store->loadTracks(true);
  if (!loaded) {
    error = loaded.error().message;
    return {};
  }
  const std::vector<CatalogTrack>& tracks = *loaded;
  std::vector<std::string> sources;
  for (const CatalogTrack& t : tracks) {
    if (t.metadata.title != "Title of " + t.metadata.sourceFile) error = "damaged metadata";
    if (t.peaks.size() != 50) error = "damaged peaks";
    sources.push_back(t.metadata.sourceFile);
  }
  return sources;
}

// Runs check in a child process without the rights of root (as "nobody" when the test runs as
// root, where permission bits would not apply) and gives its exit status.
int runUnprivileged(const std::function<int()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Leaves next to path a copy of the catalog, catalogCopy, as a writer in the middle of a large
// rollback-journal transaction has it on disk: changed pages already in the file, the originals
// in catalogCopy-journal, and no process holding a lock. That is a hot journal.
void leaveHotJournal(const std::string& path, const std::string& catalogCopy) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const char* sql =
      "PRAGMA journal_mode=DELETE; PRAGMA cache_size=10; BEGIN;"
      "UPDATE tracks SET title = 'half written', peaks = zeroblob(300000);";
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
  ASSERT_TRUE(fs::exists(path + "-journal"));
  fs::copy_file(path, catalogCopy, fs::copy_options::overwrite_existing);
  fs::copy_file(path + "-journal", catalogCopy + "-journal", fs::copy_options::overwrite_existing);
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // What a plain read-only reader meets there.
  ASSERT_EQ(sqlite3_open_v2(catalogCopy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_extended_result_codes(db, 1);
  EXPECT_EQ(sqlite3_exec(db, "SELECT COUNT(*) FROM tracks", nullptr, nullptr, nullptr),
            SQLITE_READONLY_ROLLBACK);
  sqlite3_close(db);
}

TEST(CatalogRecovery, ReadersRollBackAChangeAnInterruptedWriterLeft) {
  const std::string dir = tempDir();
  writeCatalog(dir + "/original.sqlite", {"/a", "/b", "/c"});
  const std::string path = dir + "/catalog.sqlite";
  leaveHotJournal(dir + "/original.sqlite", path);

  std::string error;
  EXPECT_EQ(sourcesIn(path, error), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(fs::exists(path + "-journal"));
  // And writers carry on from the rolled-back state.
  writeCatalog(path, {"/d"});
  EXPECT_EQ(sourcesIn(path, error).size(), 4u) << error;
}

TEST(CatalogRecovery, AReaderThatMayNotRollBackSaysWhyAndLeavesTheFileAlone) {
  const std::string dir = tempDir();
  writeCatalog(dir + "/original.sqlite", {"/a", "/b"});
  const std::string path = dir + "/catalog.sqlite";
  leaveHotJournal(dir + "/original.sqlite", path);
  ::chmod(path.c_str(), 0444);
  ::chmod((path + "-journal").c_str(), 0444);
  ::chmod(dir.c_str(), 0555);
  const int status = runUnprivileged([&] {
    std::string error;
    if (testing::openReadOnly(path, error)) return 1;
    if (error.find("interrupted") == std::string::npos) return 2;
    if (error.find("not a recognition catalog") != std::string::npos) return 3;
    if (error.find(path + "-journal") == std::string::npos) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
  ::chmod(dir.c_str(), 0755);
  EXPECT_TRUE(fs::exists(path + "-journal"));
  std::string error;
  EXPECT_EQ(sourcesIn(path, error).size(), 2u) << error;  // a reader with the rights recovers it
}

// Catalogs in a folder that takes no new files, as a shared read-only folder or mount has them.
TEST(CatalogRecovery, CatalogsInAReadOnlyFolderAreReadable) {
  struct Case {
    const char* name;
    bool writerKilled;  // the writer ended without closing: its log and index stay beside it
  };
  for (const Case c : {Case{"idle", false}, Case{"killed writer", true}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = tempDir();
    const std::string path = dir + "/catalog.sqlite";
    writeCatalog(path, {"/a"});
    if (c.writerKilled) {
      const pid_t child = ::fork();
      if (child == 0) {
        std::string error;
        auto store = testing::openForWriting(path, error);
        const bool ok = store && testing::putPlainTrack(*store, track("/b"), peaks(50)).ok();
        ::_exit(ok ? 0 : 1);  // no destructor: the log is neither copied back nor removed
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_TRUE(fs::exists(path + "-wal"));
      for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0644);
    } else {
      fs::remove(path + "-wal");
      fs::remove(path + "-shm");
    }
    ::chmod(dir.c_str(), 0555);
    const size_t expected = c.writerKilled ? 2 : 1;
    const int status = runUnprivileged([&] {
      std::string error;
      const auto sources = sourcesIn(path, error);
      if (!error.empty() || sources.size() != expected) return 1;
      // A writer cannot work there and says so.
      if (testing::openForWriting(path, error)) return 2;
      return error.find("folder is read-only") == std::string::npos ? 3 : 0;
    });
    EXPECT_EQ(status, 0);
    ::chmod(dir.c_str(), 0755);
  }
}

TEST(CatalogRecovery, PathsThatAreNoRegularFileAreRefusedAtOnce) {
  const std::string dir = tempDir();
  const std::string fifo = dir + "/fifo.sqlite";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(dir + "/folder.sqlite");
  fs::create_symlink(fifo, dir + "/link.sqlite");
  struct Case {
    std::string path;
    const char* kind;
  };
  for (const Case& c : {Case{fifo, "FIFO"}, Case{dir + "/folder.sqlite", "folder"},
                        Case{dir + "/link.sqlite", "FIFO"}, Case{"/dev/null", "device"}}) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(testing::openReadOnly(c.path, error));
    EXPECT_NE(error.find(c.kind), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(testing::openForWriting(c.path, error));
    EXPECT_NE(error.find(c.kind), std::string::npos) << error;
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);  // left as it was
}

TEST(CatalogRecovery, UriEncodingKeepsOddPathsIntact) {
  EXPECT_EQ(sqliteUri("/a b/c?d#e%f", "immutable=1"), "file:///a%20b/c%3Fd%23e%25f?immutable=1");
  EXPECT_EQ(sqliteUri("rel/x.sqlite", "q"), "file:rel/x.sqlite?q");
  EXPECT_EQ(sqliteUri("//server/x", "q"), "file:////server/x?q");
  // An idle catalog with such a name in a read-only folder opens through that URI.
  const std::string dir = tempDir();
  const std::string path = dir + "/odd ?#% name.sqlite";
  writeCatalog(path, {"/a"});
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  ::chmod(dir.c_str(), 0555);
  EXPECT_EQ(runUnprivileged([&] {
              std::string error;
              return sourcesIn(path, error).size() == 1 && error.empty() ? 0 : 1;
            }),
            0);
  ::chmod(dir.c_str(), 0755);
}

// Two writers that start at the same moment, on a new and on an existing catalog, both store all
// their tracks: the second waits for the first instead of failing with "database is locked".
TEST(CatalogRecovery, WritersAtTheSameMomentWaitForEachOther) {
  constexpr int kTracks = 5;
  for (const bool existing : {false, true}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE((existing ? "existing catalog, round " : "new catalog, round ") +
                   std::to_string(round));
      const std::string path = tempDir() + "/catalog.sqlite";
      if (existing) writeCatalog(path, {"/first"});
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      std::vector<pid_t> children;
      for (int writer = 0; writer < 2; ++writer) {
        const pid_t child = ::fork();
        if (child == 0) {
          ::close(go[1]);
          char byte;
          if (::read(go[0], &byte, 1) != 0) ::_exit(5);  // released when the pipe closes
          std::string error;
          auto store = testing::openForWriting(path, error);
          if (!store) ::_exit(1);
          for (int i = 0; i < kTracks; ++i) {
            const std::string source = "/w" + std::to_string(writer) + "/" + std::to_string(i);
            if (!testing::putPlainTrack(*store, track(source), peaks(50))) ::_exit(2);
          }
          ::_exit(0);
        }
        children.push_back(child);
      }
      ::close(go[0]);
      ::close(go[1]);
      for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      std::string error;
      EXPECT_EQ(sourcesIn(path, error).size(), size_t(2 * kTracks + (existing ? 1 : 0))) << error;
    }
  }
}

class SilentDelegate final : public SessionDelegate {
 public:
  void didFindMatch(const Match&) override { ++calls; }
  void didNotFindMatch(const std::optional<std::string>&) override { ++calls; }
  std::atomic<int> calls{0};
};

// A rollback-journal catalog that another program holds locked makes a reader wait (up to the
// busy timeout, 30 s). Stopping the session meanwhile must not wait for that reader.
TEST(CatalogRecovery, ASessionStopsWithoutWaitingForItsCatalog) {
  const std::string path = tempDir() + "/catalog.sqlite";
  writeCatalog(path, {"/a"});
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; DELETE FROM tracks;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  SilentDelegate delegate;
  FingerprintSessionOptions options;
  options.catalogPath = path;
  auto session = openFingerprintSession(delegate, options);
  const std::vector<float> silence(2 * 2048, 0.0f);
  session->matchStreamingBuffer(AudioBufferView{silence.data(), 2048, 2, 48000}, {});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the load is under way
  const auto before = std::chrono::steady_clock::now();
  session.reset();
  const double stopSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  // Far below the 30 s the reader waits for the lock: the stop did not wait for it.
  EXPECT_LT(stopSeconds, 10.0);
  EXPECT_EQ(delegate.calls.load(), 0);
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
}

}  // namespace
}  // namespace kavlo::recognition
