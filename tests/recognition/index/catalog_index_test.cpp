// The catalog writer and the index reader on temporary catalogs: tracks added are found at their
// positions and removed ones are gone, a reader keeps its view while a writer adds, merges and
// removes, a killed writer leaves a catalog and index that open and agree, and an index that
// does not match its catalog is refused with the rebuild advice, then rebuilt by a writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>

#include "recognition/fingerprint/matcher.h"
#include "recognition/fingerprint/reference_postings.h"
#include "recognition/index/catalog_writer.h"
#include "recognition/index/index_reader.h"
#include "tests/recognition/fingerprint/killed_writer.h"

namespace kavlo::recognition::index {
namespace {

std::string tempDir() {
  std::string pattern =
      std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kavlo-index-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  return made ? made : "";
}

PeakList randomPeaks(uint32_t seed, double seconds, const FingerprintConfig& config) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> bin(5, 430), jitter(0, 1);
  PeakList peaks;
  const double frames = seconds * config.framesPerSecond();
  // On the catalog's storage grid (1/8 frame, 1/16 bin), so that peaks read back from the
  // catalog give the same postings.
  for (float frame = 0; frame < frames; frame += 0.5f + std::round(24 * jitter(random)) / 8) {
    peaks.push_back(Peak{frame, std::round(bin(random) * 16) / 16, 0});
  }
  return peaks;
}

TrackMetadata metadataOf(const std::string& name) {
  TrackMetadata m;
  m.title = name;
  m.sourceFile = "/music/" + name;
  m.durationSeconds = 20;
  return m;
}

// Whether the reader files every posting of peaks under the track at position.
bool findsTrack(const PostingLookup& reader, uint32_t position, const PeakList& peaks,
                const FingerprintConfig& config) {
  std::vector<Posting> postings;
  referencePostings(peaks, config, postings);
  if (postings.empty()) return false;
  std::vector<PostingHit> hits;
  for (const Posting& p : postings) {
    hits.clear();
    reader.lookup(p.hash, hits);
    if (std::find_if(hits.begin(), hits.end(), [&](const PostingHit& h) {
          return h.track == position && h.value == p.value;
        }) == hits.end()) {
      return false;
    }
  }
  return true;
}

// Whether any posting of peaks is found under any track.
bool findsAnyOf(const PostingLookup& reader, const PeakList& peaks,
                const FingerprintConfig& config) {
  std::vector<Posting> postings;
  referencePostings(peaks, config, postings);
  std::vector<PostingHit> hits;
  for (const Posting& p : postings) {
    hits.clear();
    reader.lookup(p.hash, hits);
    for (const PostingHit& h : hits) {
      if (h.value == p.value) return true;
    }
  }
  return false;
}

size_t segmentFiles(const std::string& catalog) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(indexFolderOf(catalog))) {
    if (entry.path().filename() != "writer.lock") ++count;
  }
  return count;
}

class CatalogIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    path = dir + "/catalog.sqlite";
    for (uint32_t t = 0; t < 6; ++t) peaks.push_back(randomPeaks(t + 1, 20, config));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void addTracks(size_t from, size_t to) {
    auto writer = CatalogWriter::open(path, config);
    ASSERT_TRUE(writer) << writer.error().message;
    for (size_t t = from; t < to; ++t) {
      auto id = (*writer)->addTrack(metadataOf("t" + std::to_string(t)), peaks[t]);
      ASSERT_TRUE(id) << id.error().message;
    }
    ASSERT_TRUE((*writer)->finish());
  }

  std::shared_ptr<const IndexReader> openReader() {
    auto reader = IndexReader::open(path, config);
    EXPECT_TRUE(reader) << reader.error().message;
    return reader ? *reader : nullptr;
  }

  FingerprintConfig config;
  std::string dir, path;
  std::vector<PeakList> peaks;
};

TEST_F(CatalogIndexTest, TracksAddedAreFoundAtTheirPositionsAndRemovedOnesAreGone) {
  addTracks(0, 5);
  EXPECT_EQ(segmentFiles(path), 1u);  // the run's segments merged into one
  auto reader = openReader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->totals().trackCount, 5u);
  EXPECT_DOUBLE_EQ(reader->totals().totalSeconds, 100);
  for (uint32_t t = 0; t < 5; ++t) {
    EXPECT_TRUE(findsTrack(*reader, t, peaks[t], config)) << t;
    EXPECT_EQ(reader->trackMetadata(t)->title, "t" + std::to_string(t));
  }
  EXPECT_FALSE(reader->trackMetadata(5));
  EXPECT_FALSE(findsAnyOf(*reader, peaks[5], config));

  auto writer = CatalogWriter::open(path, config);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->removeTrack(3));  // t2
  auto missing = (*writer)->removeTrack(3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kTrackNotFound);
  // Replacing a track (same source file) files only its new postings.
  ASSERT_TRUE((*writer)->addTrack(metadataOf("t1"), peaks[5]));
  auto after = openReader();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->totals().trackCount, 4u);
  EXPECT_FALSE(findsAnyOf(*after, peaks[2], config));
  EXPECT_FALSE(findsAnyOf(*after, peaks[1], config));
  EXPECT_TRUE(findsTrack(*after, 1, peaks[5], config));  // ids 1, 2 (t1), 4, 5: t1 at 1
}

// A bounded lookup counts a hash's postings over every segment before it decodes any.
TEST_F(CatalogIndexTest, BoundedLookupsCountEverySegmentsPostings) {
  peaks[3] = peaks[0];  // the same postings in both runs' segments
  addTracks(0, 3);
  addTracks(3, 5);
  auto reader = openReader();
  ASSERT_TRUE(reader);
  ASSERT_GE(reader->segmentCount(), 2u);
  std::vector<Posting> postings;
  referencePostings(peaks[0], config, postings);
  ASSERT_FALSE(postings.empty());
  for (const Posting& p : postings) {
    std::vector<PostingHit> all;
    reader->lookup(p.hash, all);
    ASSERT_GE(all.size(), 2u);
    std::vector<PostingHit> bounded = {PostingHit{99, 99}};
    EXPECT_FALSE(reader->lookupAtMost(p.hash, all.size() - 1, bounded));
    EXPECT_EQ(bounded.size(), 1u);  // nothing appended
    EXPECT_TRUE(reader->lookupAtMost(p.hash, all.size(), bounded));
    EXPECT_EQ(bounded.size(), all.size() + 1);
    // Some tracks only, from both segments: theirs of the same postings, under the same limit.
    const std::vector<uint32_t> tracks = {0, 3, 4};
    std::vector<PostingHit> some, want;
    EXPECT_FALSE(reader->lookupTracksAtMost(p.hash, all.size() - 1, tracks, some));
    EXPECT_TRUE(reader->lookupTracksAtMost(p.hash, all.size(), tracks, some));
    for (const PostingHit& h : all) {
      if (std::count(tracks.begin(), tracks.end(), h.track)) want.push_back(h);
    }
    const auto order = [](const PostingHit& a, const PostingHit& b) {
      return std::tie(a.track, a.value) < std::tie(b.track, b.value);
    };
    std::sort(some.begin(), some.end(), order);
    std::sort(want.begin(), want.end(), order);
    ASSERT_EQ(some.size(), want.size());
    EXPECT_GE(want.size(), 2u);  // track 0 and its copy, track 3
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(some[i].track, want[i].track);
      EXPECT_EQ(some[i].value, want[i].value);
    }
  }
}

// Hashes that every query skips keep only their count once a merge has seen them: the bar is
// the hit collection's own, for pairs and triplets alike.
TEST_F(CatalogIndexTest, AMergeKeepsOnlyTheCountOfHashesEveryQuerySkips) {
  struct Totals final : PostingLookup {
    void lookup(uint32_t, std::vector<PostingHit>&) const override {}
    CatalogTotals totals() const override { return CatalogTotals{10, postings, 100}; }
    std::optional<TrackMetadata> trackMetadata(uint32_t) const override { return {}; }
    uint64_t postings = 0;
  } index;
  for (const bool guided : {false, true}) {
    for (const uint64_t postings : {uint64_t(1000), uint64_t(5e8), uint64_t(4e9)}) {
      FingerprintConfig c;
      c.guidedPairs = guided;
      index.postings = postings;
      const StopListBar bar(c, postings);
      const FingerprintConfig pairs = guided ? pairSettings(c) : c;
      EXPECT_EQ(bar(0), HitCollector(index, pairs).stopLimit()) << guided << " " << postings;
      if (guided) {
        EXPECT_EQ(bar(tripletHashBase(c)), HitCollector(index, tripletSettings(c)).stopLimit())
            << postings;
      }
    }
  }
  FingerprintConfig off;
  off.stopListFactor = 0;
  EXPECT_EQ(StopListBar(off, 1000)(0), UINT64_MAX);

  // Five copies of one track and a track of its own, against a bar of 4: after the run's merge
  // the copies' hashes are counted only, the track of its own is whole.
  config.stopListFloor = 4;
  for (size_t t = 1; t < 5; ++t) peaks[t] = peaks[0];
  addTracks(0, 6);
  auto reader = openReader();
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->segmentCount(), 1u);
  std::vector<Posting> shared;
  referencePostings(peaks[0], config, shared);
  ASSERT_FALSE(shared.empty());
  for (const Posting& p : shared) {
    std::vector<PostingHit> hits;
    reader->lookup(p.hash, hits);
    EXPECT_TRUE(hits.empty());
    EXPECT_FALSE(reader->lookupAtMost(p.hash, 1000000, hits));
    EXPECT_TRUE(hits.empty());
  }
  // The track of its own keeps every posting under a hash the copies do not share.
  std::vector<Posting> own;
  referencePostings(peaks[5], config, own);
  size_t ownFound = 0, ownAlone = 0;
  for (const Posting& p : own) {
    if (std::any_of(shared.begin(), shared.end(),
                    [&](const Posting& q) { return q.hash == p.hash; }))
      continue;
    ++ownAlone;
    std::vector<PostingHit> hits;
    reader->lookup(p.hash, hits);
    ownFound += std::count_if(hits.begin(), hits.end(), [&](const PostingHit& h) {
                  return h.track == 5 && h.value == p.value;
                }) > 0;
  }
  EXPECT_GT(ownAlone, own.size() / 2);
  EXPECT_EQ(ownFound, ownAlone);
  // Totals still count every posting filed, so the bar does not sink.
  EXPECT_EQ(reader->totals().postingCount, 5 * shared.size() + own.size());
}

TEST_F(CatalogIndexTest, AReaderKeepsItsViewWhileAWriterAddsMergesAndRemoves) {
  addTracks(0, 2);
  auto reader = openReader();
  ASSERT_TRUE(reader);
  // Another writer adds one by one (merges retire the files the reader mapped) and removes.
  std::thread writer([&] {
    auto w = CatalogWriter::open(path, config);
    ASSERT_TRUE(w);
    for (size_t t = 2; t < 6; ++t)
      ASSERT_TRUE((*w)->addTrack(metadataOf("t" + std::to_string(t)), peaks[t]));
    ASSERT_TRUE((*w)->removeTrack(2));  // t1
    ASSERT_TRUE((*w)->finish());
  });
  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(findsTrack(*reader, 0, peaks[0], config));
    EXPECT_TRUE(findsTrack(*reader, 1, peaks[1], config));
  }
  writer.join();
  EXPECT_TRUE(findsTrack(*reader, 1, peaks[1], config));
  EXPECT_FALSE(findsAnyOf(*reader, peaks[4], config));
  auto fresh = openReader();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->totals().trackCount, 5u);
  EXPECT_FALSE(findsAnyOf(*fresh, peaks[1], config));
  EXPECT_TRUE(findsTrack(*fresh, 4, peaks[5], config));
}

TEST_F(CatalogIndexTest, AKilledWriterLeavesACatalogAndIndexThatAgree) {
  addTracks(0, 1);
  const PeakList longTrack = randomPeaks(99, 1200, config);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto writeForever = [&](const std::function<void()>& ready) {
      auto writer = CatalogWriter::open(path, config);
      if (!writer) ::_exit(3);
      for (int i = 0;; ++i) {
        const std::string name = std::to_string(attempt) + "-" + std::to_string(i);
        if (!(*writer)->addTrack(metadataOf(name), longTrack)) ::_exit(4);
        if (i == 0) ready();
      }
    };
    ASSERT_EQ(testing::killWriterWhileItWrites(writeForever, 5 + 23 * attempt), "");

    auto reader = openReader();
    ASSERT_TRUE(reader);
    ASSERT_GE(reader->totals().trackCount, size_t(2 + attempt));
    EXPECT_TRUE(findsTrack(*reader, 0, peaks[0], config));
    const uint32_t last = uint32_t(reader->totals().trackCount - 1);
    EXPECT_TRUE(findsTrack(*reader, last, longTrack, config));
  }
  // The next writer clears what the killed ones left and carries on.
  addTracks(1, 2);
  auto reader = openReader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(segmentFiles(path), reader->segmentCount());
}

TEST_F(CatalogIndexTest, ARebuildOnSeveralThreadsFindsWhatOneThreadFinds) {
  addTracks(0, 6);
  // Every hash the tracks file, and what the index finds under each, sorted.
  std::vector<uint32_t> hashes;
  for (const PeakList& p : peaks) {
    std::vector<Posting> postings;
    referencePostings(p, config, postings);
    for (const Posting& posting : postings) hashes.push_back(posting.hash);
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  const auto lookups = [&] {
    auto reader = openReader();
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> found;
    EXPECT_TRUE(reader);
    if (!reader) return found;
    std::vector<PostingHit> hits;
    for (uint32_t hash : hashes) {
      hits.clear();
      reader->lookup(hash, hits);
      for (const PostingHit& h : hits) found.emplace_back(hash, h.track, h.value);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(reader->totals().trackCount, 6u);
    return found;
  };
  const auto rebuild = [&](CatalogWriter::RebuildOptions options) {
    auto writer = CatalogWriter::open(path, config);
    ASSERT_TRUE(writer) << writer.error().message;
    auto rebuilt = (*writer)->rebuildIndex(options);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  };
  rebuild({1, size_t(1) << 30});  // one thread, one batch
  const auto single = lookups();
  ASSERT_FALSE(single.empty());
  EXPECT_EQ(segmentFiles(path), 1u);
  // A batch of about one track each on four threads, and three tracks a batch on two.
  for (const CatalogWriter::RebuildOptions options :
       {CatalogWriter::RebuildOptions{4, 100}, CatalogWriter::RebuildOptions{2, 1500}}) {
    rebuild(options);
    EXPECT_EQ(lookups(), single);
    EXPECT_EQ(segmentFiles(path), 1u);  // the batches merged into one, nothing left over
    auto reader = openReader();
    ASSERT_TRUE(reader);
    for (uint32_t t = 0; t < 6; ++t) EXPECT_TRUE(findsTrack(*reader, t, peaks[t], config));
  }
}

TEST_F(CatalogIndexTest, AnIndexThatDoesNotMatchIsRefusedThenRebuilt) {
  addTracks(0, 3);
  const std::string advice = "reindex";
  // Other hash settings than the index was made with.
  FingerprintConfig other = config;
  other.referenceFanOut = 4;
  auto refused = IndexReader::open(path, other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("other settings"), std::string::npos);
  EXPECT_NE(refused.error().message.find(advice), std::string::npos);
  {
    auto writer = CatalogWriter::open(path, other);  // rebuilds under its settings
    ASSERT_TRUE(writer) << writer.error().message;
  }
  auto rebuilt = IndexReader::open(path, other);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_TRUE(findsTrack(**rebuilt, 2, peaks[2], other));
  EXPECT_FALSE(IndexReader::open(path, config));
  { ASSERT_TRUE(CatalogWriter::open(path, config)); }

  // A track stored by a writer that kept no index (an older version).
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO tracks(source_file, title, subtitle, artist, genres,"
                         " web_url, apple_music_id, shazam_id, duration_seconds, peak_count,"
                         " peaks) VALUES ('/old', 'old', '', '', '[]', '', '', '', 1, 0, x'')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto uncovered = IndexReader::open(path, config);
  ASSERT_FALSE(uncovered);
  EXPECT_NE(uncovered.error().message.find("does not cover every track"), std::string::npos);
  { ASSERT_TRUE(CatalogWriter::open(path, config)); }
  auto covered = openReader();
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->totals().trackCount, 4u);

  // A segment of an older format, one cut short, one gone: refused, then rebuilt by a writer.
  const auto segmentFile = [&] {
    std::string segment;
    for (const auto& entry : std::filesystem::directory_iterator(indexFolderOf(path))) {
      if (entry.path().extension() == ".kvi") segment = entry.path();
    }
    return segment;
  };
  const auto rebuiltByAWriter = [&] {
    { ASSERT_TRUE(CatalogWriter::open(path, config)); }
    auto reader = openReader();
    ASSERT_TRUE(reader);
    EXPECT_TRUE(findsTrack(*reader, 1, peaks[1], config));
  };
  std::string segment = segmentFile();
  ASSERT_FALSE(segment.empty());
  {
    // The format number sits 8 bytes into the footer, which ends the file.
    std::FILE* f = std::fopen(segment.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, -long(kFooterBytes) + 8, SEEK_END);
    const uint8_t older[4] = {uint8_t(kSegmentFormat - 1), 0, 0, 0};
    std::fwrite(older, 1, 4, f);
    std::fclose(f);
  }
  auto old = IndexReader::open(path, config);
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().message.find("another version"), std::string::npos);
  EXPECT_NE(old.error().message.find(advice), std::string::npos);
  rebuiltByAWriter();
  segment = segmentFile();
  std::filesystem::resize_file(segment, std::filesystem::file_size(segment) / 2);
  auto damaged = IndexReader::open(path, config);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message.find("damaged"), std::string::npos);
  rebuiltByAWriter();
  std::filesystem::remove(segmentFile());
  auto gone = IndexReader::open(path, config);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find(advice), std::string::npos);
  rebuiltByAWriter();
}

}  // namespace
}  // namespace kavlo::recognition::index
