// The catalog file: round trip of metadata and peaks, replacement by source file, removal,
// refusal of files that are not catalogs, and a writer killed mid-add leaving a readable
// catalog with no half track.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "recognition/store/catalog_store.h"
#include "store_test_support.h"
#include "temp_dir.h"
#include "tests/recognition/fingerprint/killed_writer.h"

namespace kavlo::recognition {
namespace {

// Exercises the catalog store against real SQLite files, each test in a temporary folder of its
// own. Deterministic helpers make the peaks and metadata, so a test can rebuild what it stored and
// compare it with what comes back. Tracks go in through a store opened for writing and are read
// back through loadTracks, the manifest and the info totals. The refusal tests check error
// messages as well as failure, and the last test kills a writing process repeatedly on one catalog
// that keeps growing.
std::string tempDir() {
  return kavlo::testing::makeTempDir("kavlo-catalog");
}

// The fixed seed makes the list repeatable. The frame grows by 0.375 to 4.375 with each peak, so
// frames strictly increase, and they stay exact multiples of 1/8.
PeakList somePeaks(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> bin(0, 440);
  PeakList peaks;
  float frame = 0;
  for (size_t i = 0; i < count; ++i) {
    frame += float(random() % 5) + 0.375f;
    peaks.push_back(Peak{frame, bin(random), 0});
  }
  return peaks;
}

// The values are chosen to be awkward: non-ASCII text, quotes, SQL inside the artist, two genres
// and an empty shazamID. Text spliced into a statement instead of being bound would break here.
// Only sourceFile varies, and it is what tells tracks apart.
TrackMetadata metadata(const std::string& source) {
  TrackMetadata m;
  m.title = "Ünïcode \"title\"";
  m.subtitle = "Album";
  m.artist = "Artist'; DROP TABLE tracks; --";
  m.genres = {"Electronic", "Ambient"};
  m.webURL = "https://example.org/t?a=1&b=2";
  m.appleMusicID = "123";
  m.shazamID = "";
  m.durationSeconds = 61.5;
  m.sourceFile = source;
  return m;
}

TEST(CatalogStore, RoundTripsMetadataAndPeaks) {
  const std::string path = tempDir() + "/catalog.sqlite";
  const FingerprintConfig config;
  // Kept in a variable because the loaded peaks are compared with it one by one further down.
  const PeakList peaks = somePeaks(1000, 1);
  {
    // The inner block destroys the writing store before the reader opens, so the reader sees what
    // a closed writer left in the file.
    auto store = CatalogStore::openForWriting(path, config);
    ASSERT_TRUE(store) << store.error().message;
    auto a = testing::putPlainTrack(**store, metadata("/music/a.ogg"), peaks);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(*a, 1);
    auto b = testing::putPlainTrack(**store, metadata("/music/b.ogg"), somePeaks(10, 2));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(*b, 2);
  }
  auto reader = CatalogStore::openReadOnly(path, config);
  ASSERT_TRUE(reader) << reader.error().message;
  auto loaded = (*reader)->loadTracks(true);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const std::vector<CatalogTrack>& tracks = *loaded;
  ASSERT_EQ(tracks.size(), 2u);
  const TrackMetadata expected = metadata("/music/a.ogg");
  const TrackMetadata& m = tracks[0].metadata;
  EXPECT_EQ(tracks[0].id, 1);
  EXPECT_EQ(m.title, expected.title);
  EXPECT_EQ(m.subtitle, expected.subtitle);
  EXPECT_EQ(m.artist, expected.artist);
  EXPECT_EQ(m.genres, expected.genres);
  EXPECT_EQ(m.webURL, expected.webURL);
  EXPECT_EQ(m.appleMusicID, expected.appleMusicID);
  EXPECT_EQ(m.shazamID, "");
  EXPECT_DOUBLE_EQ(m.durationSeconds, 61.5);
  EXPECT_EQ(m.sourceFile, "/music/a.ogg");
  ASSERT_EQ(tracks[0].peaks.size(), peaks.size());
  for (size_t i = 0; i < peaks.size(); ++i) {
    // The tolerances allow for rounding: 1/16 is half a step of 1/8 frame, and 1/32 is half a step
    // of 1/16 bin.
    EXPECT_NEAR(tracks[0].peaks[i].frame, peaks[i].frame, 1.0 / 16);
    EXPECT_NEAR(tracks[0].peaks[i].logBin, peaks[i].logBin, 1.0 / 32);
  }
  const auto info = (*reader)->info();
  ASSERT_TRUE(info);
  // Totals over both tracks: 2 * 61.5 = 123 seconds and 1000 + 10 = 1010 peaks.
  EXPECT_EQ(info->trackCount, 2);
  EXPECT_DOUBLE_EQ(info->totalSeconds, 123.0);
  EXPECT_EQ(info->peakCount, 1010);
  EXPECT_GT(info->fileBytes, 6 * 1010);
}

TEST(CatalogStore, SameSourceReplacesKeepingItsIdAndRemoveDeletes) {
  const std::string path = tempDir() + "/catalog.sqlite";
  const FingerprintConfig config;
  auto opened = CatalogStore::openForWriting(path, config);
  ASSERT_TRUE(opened) << opened.error().message;
  CatalogStore& store = **opened;
  // Turns a failed put into 0. The ids expected below start at 1, so a failure cannot pass for a
  // valid id.
  const auto put = [&](const TrackMetadata& m, const PeakList& p) {
    auto id = testing::putPlainTrack(store, m, p);
    return id ? *id : 0;
  };
  ASSERT_EQ(put(metadata("/a"), somePeaks(5, 1)), 1);
  ASSERT_EQ(put(metadata("/b"), somePeaks(5, 1)), 2);
  TrackMetadata changed = metadata("/a");
  changed.title = "New title";
  // Storing "/a" again must give back id 1, with the new title and the seven new peaks in place of
  // the old five.
  EXPECT_EQ(put(changed, somePeaks(7, 3)), 1);
  auto tracks = store.loadTracks(true);
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[0].metadata.title, "New title");
  EXPECT_EQ((*tracks)[0].peaks.size(), 7u);
  auto manifest = store.readIndexManifest();
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->tracks.size(), 2u);  // the replaced track is filed once

  // Track 2 holds the highest id at this point. That is the telling case for the last check:
  // taking the highest remaining id plus one would hand out 2 again.
  EXPECT_TRUE(store.removeTrack(2));
  auto again = store.removeTrack(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kTrackNotFound);  // absent, not a failure of the file
  EXPECT_EQ(store.trackMetadata(2).error().code, kTrackNotFound);
  EXPECT_EQ(store.trackMetadata(1)->title, "New title");
  // With false the tracks come without peaks, although track 1 has seven stored.
  tracks = store.loadTracks(false);
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_TRUE((*tracks)[0].peaks.empty());
  manifest = store.readIndexManifest();
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->tracks.size(), 1u);
  // A new track never reuses a removed id.
  EXPECT_GT(put(metadata("/c"), somePeaks(5, 1)), 2);
}

TEST(CatalogStore, RefusesWhatIsNotAUsableCatalog) {
  const std::string dir = tempDir();
  const FingerprintConfig config;
  auto missing = CatalogStore::openReadOnly(dir + "/missing.sqlite", config);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing.sqlite"), std::string::npos)
      << missing.error().message;
  EXPECT_FALSE(CatalogStore::openReadOnly("", config));

  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the open below.
  std::ofstream(dir + "/text.sqlite") << "not a database at all, just some text\n";
  auto text = CatalogStore::openReadOnly(dir + "/text.sqlite", config);
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().message.empty());

  // The catalog is created with the default settings and is valid, so the refusal below can come
  // only from the changed hop size, not from a damaged or missing file.
  auto made = CatalogStore::openForWriting(dir + "/made.sqlite", config);
  ASSERT_TRUE(made) << made.error().message;
  FingerprintConfig other = config;
  other.hopSize = 256;
  auto mismatched = CatalogStore::openReadOnly(dir + "/made.sqlite", other);
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().message.find("analysis settings"), std::string::npos)
      << mismatched.error().message;
}

TEST(CatalogStore, PeakBlobOfTheWrongSizeIsRefused) {
  PeakList peaks;
  const std::string blob = encodePeaks(somePeaks(3, 4));
  EXPECT_TRUE(decodePeaks(blob.data(), blob.size(), peaks));
  EXPECT_EQ(peaks.size(), 3u);
  // One byte too few and one too many must both fail, so a truncated or padded blob is not read as
  // a shorter list.
  EXPECT_FALSE(decodePeaks(blob.data(), blob.size() - 1, peaks));
  EXPECT_FALSE(decodePeaks((blob + "x").data(), blob.size() + 1, peaks));
  // The first form, 6 bytes a peak (32-bit frame in 1/8 frames, 16-bit log bin in 1/16 bins),
  // as catalogs made before the compact form hold it.
  const unsigned char fixed[12] = {20, 0, 0, 0, 32, 0, 0x10, 1, 0, 0, 0x20, 0x10};
  ASSERT_TRUE(decodePeaks(fixed, sizeof fixed, peaks));
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_FLOAT_EQ(peaks[0].frame, 2.5f);
  EXPECT_FLOAT_EQ(peaks[0].logBin, 2.0f);
  EXPECT_FLOAT_EQ(peaks[1].frame, 34.0f);
  EXPECT_FLOAT_EQ(peaks[1].logBin, 258.0f);
  // Eleven bytes are no whole number of six-byte peaks.
  EXPECT_FALSE(decodePeaks(fixed, sizeof fixed - 1, peaks));
}

// A writer killed while it stores tracks (most of its time is spent inside a transaction with a
// large track) leaves a catalog that a read-only reader opens at once, holding only whole
// tracks.
TEST(CatalogStore, KilledWriterLeavesWholeTracksOnly) {
  // The path is shared by all attempts, so each new writer opens what the killed one before it
  // left behind.
  const std::string path = tempDir() + "/catalog.sqlite";
  const FingerprintConfig config;
  // The size makes each transaction long, so that a kill is likely to land inside one.
  const PeakList big = somePeaks(400000, 9);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Does not return: it loops until killed, or leaves through _exit with 3 for a failed open and
    // 4 for a failed put. ready is called once the first track is stored, so each attempt adds at
    // least one.
    const auto writeForever = [&](const std::function<void()>& ready) {
      auto store = CatalogStore::openForWriting(path, config);
      if (!store) ::_exit(3);
      for (int i = 0;; ++i) {
        // Attempt and counter together make each source distinct, so no put replaces an earlier
        // track.
        const std::string source = "/music/" + std::to_string(attempt) + "-" + std::to_string(i);
        if (!testing::putPlainTrack(**store, metadata(source), big)) ::_exit(4);
        if (i == 0) ready();
      }
    };
    // The second argument is 40, 77 and 114 over the three attempts, which moves the kill to
    // different points of the write.
    ASSERT_EQ(testing::killWriterWhileItWrites(writeForever, 40 + 37 * attempt), "");

    auto reader = CatalogStore::openReadOnly(path, config);
    ASSERT_TRUE(reader) << reader.error().message;
    auto tracks = (*reader)->loadTracks(true);
    ASSERT_TRUE(tracks) << tracks.error().message;
    // One whole track per attempt so far is the least that must be there: 1, 2, then 3.
    ASSERT_GE(tracks->size(), size_t(attempt + 1));
    for (const CatalogTrack& track : *tracks) {
      EXPECT_EQ(track.peaks.size(), big.size()) << track.metadata.sourceFile;
      EXPECT_EQ(track.metadata.title, metadata("").title);
    }
  }
  // A writer can carry on afterwards.
  auto writer = CatalogStore::openForWriting(path, config);
  ASSERT_TRUE(writer) << writer.error().message;
  EXPECT_TRUE(testing::putPlainTrack(**writer, metadata("/after"), somePeaks(3, 1)));
}

}  // namespace
}  // namespace kavlo::recognition
