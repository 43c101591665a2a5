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

#include "recognition/fingerprint/catalog_store.h"

namespace kavlo::recognition {
namespace {

std::string tempDir() {
  std::string pattern =
      std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kavlo-catalog-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  return made ? made : "";
}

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
  std::string error;
  const PeakList peaks = somePeaks(1000, 1);
  {
    auto store = CatalogStore::openForWriting(path, config, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->putTrack(metadata("/music/a.ogg"), peaks, error), 1) << error;
    EXPECT_EQ(store->putTrack(metadata("/music/b.ogg"), somePeaks(10, 2), error), 2) << error;
  }
  auto reader = CatalogStore::openReadOnly(path, config, error);
  ASSERT_TRUE(reader) << error;
  std::vector<CatalogTrack> tracks;
  ASSERT_TRUE(reader->loadTracks(true, tracks, error)) << error;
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
    EXPECT_NEAR(tracks[0].peaks[i].frame, peaks[i].frame, 1.0 / 16);
    EXPECT_NEAR(tracks[0].peaks[i].logBin, peaks[i].logBin, 1.0 / 32);
  }
  const auto info = reader->info(error);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->trackCount, 2);
  EXPECT_DOUBLE_EQ(info->totalSeconds, 123.0);
  EXPECT_EQ(info->peakCount, 1010);
  EXPECT_GT(info->fileBytes, 6 * 1010);
}

TEST(CatalogStore, SameSourceReplacesKeepingItsIdAndRemoveDeletes) {
  const std::string path = tempDir() + "/catalog.sqlite";
  const FingerprintConfig config;
  std::string error;
  auto store = CatalogStore::openForWriting(path, config, error);
  ASSERT_TRUE(store) << error;
  ASSERT_EQ(store->putTrack(metadata("/a"), somePeaks(5, 1), error), 1);
  ASSERT_EQ(store->putTrack(metadata("/b"), somePeaks(5, 1), error), 2);
  TrackMetadata changed = metadata("/a");
  changed.title = "New title";
  EXPECT_EQ(store->putTrack(changed, somePeaks(7, 3), error), 1);
  std::vector<CatalogTrack> tracks;
  ASSERT_TRUE(store->loadTracks(true, tracks, error));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].metadata.title, "New title");
  EXPECT_EQ(tracks[0].peaks.size(), 7u);

  EXPECT_TRUE(store->removeTrack(2, error)) << error;
  EXPECT_FALSE(store->removeTrack(2, error));
  EXPECT_EQ(error, "");  // absent, not a failure of the file
  ASSERT_TRUE(store->loadTracks(false, tracks, error));
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_TRUE(tracks[0].peaks.empty());
  // A new track never reuses a removed id.
  EXPECT_GT(store->putTrack(metadata("/c"), somePeaks(5, 1), error), 2);
}

TEST(CatalogStore, RefusesWhatIsNotAUsableCatalog) {
  const std::string dir = tempDir();
  const FingerprintConfig config;
  std::string error;
  EXPECT_FALSE(CatalogStore::openReadOnly(dir + "/missing.sqlite", config, error));
  EXPECT_NE(error.find("missing.sqlite"), std::string::npos) << error;
  EXPECT_FALSE(CatalogStore::openReadOnly("", config, error));

  std::ofstream(dir + "/text.sqlite") << "not a database at all, just some text\n";
  error.clear();
  EXPECT_FALSE(CatalogStore::openReadOnly(dir + "/text.sqlite", config, error));
  EXPECT_FALSE(error.empty());

  ASSERT_TRUE(CatalogStore::openForWriting(dir + "/made.sqlite", config, error)) << error;
  FingerprintConfig other = config;
  other.hopSize = 256;
  error.clear();
  EXPECT_FALSE(CatalogStore::openReadOnly(dir + "/made.sqlite", other, error));
  EXPECT_NE(error.find("analysis settings"), std::string::npos) << error;
}

TEST(CatalogStore, PeakBlobOfTheWrongSizeIsRefused) {
  PeakList peaks;
  const std::string blob = encodePeaks(somePeaks(3, 4));
  EXPECT_TRUE(decodePeaks(blob.data(), blob.size(), peaks));
  EXPECT_EQ(peaks.size(), 3u);
  EXPECT_FALSE(decodePeaks(blob.data(), blob.size() - 1, peaks));
}

// A writer killed while it stores tracks (most of its time is spent inside a transaction with a
// large track) leaves a catalog that a read-only reader opens at once, holding only whole
// tracks.
TEST(CatalogStore, KilledWriterLeavesWholeTracksOnly) {
  const std::string path = tempDir() + "/catalog.sqlite";
  const FingerprintConfig config;
  const PeakList big = somePeaks(400000, 9);
  for (int attempt = 0; attempt < 3; ++attempt) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string error;
      auto store = CatalogStore::openForWriting(path, config, error);
      if (!store) ::_exit(3);
      for (int i = 0;; ++i) {
        const std::string source = "/music/" + std::to_string(attempt) + "-" + std::to_string(i);
        if (store->putTrack(metadata(source), big, error) == 0) ::_exit(4);
        if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(5);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * attempt));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string error;
    auto reader = CatalogStore::openReadOnly(path, config, error);
    ASSERT_TRUE(reader) << error;
    std::vector<CatalogTrack> tracks;
    ASSERT_TRUE(reader->loadTracks(true, tracks, error)) << error;
    ASSERT_GE(tracks.size(), size_t(attempt + 1));
    for (const CatalogTrack& track : tracks) {
      EXPECT_EQ(track.peaks.size(), big.size()) << track.metadata.sourceFile;
      EXPECT_EQ(track.metadata.title, metadata("").title);
    }
  }
  // A writer can carry on afterwards.
  std::string error;
  auto writer = CatalogStore::openForWriting(path, config, error);
  ASSERT_TRUE(writer) << error;
  EXPECT_GT(writer->putTrack(metadata("/after"), somePeaks(3, 1), error), 0) << error;
}

}  // namespace
}  // namespace kavlo::recognition
