// A catalog's hashing is its own, not the build's: writers record it and keep it, readers and
// sessions follow it whatever settings they were opened with, a conversion from the stored peaks
// gives the index a catalog made that way has, and a kind this version cannot read is refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>

#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/fingerprint/reference_fingerprinter.h"
#include "recognition/fingerprint/reference_postings.h"
#include "recognition/index/catalog_writer.h"
#include "recognition/index/index_reader.h"
#include "recognition/store/catalog_store.h"
#include "synthetic_music.h"
#include "temp_dir.h"

namespace kavlo::recognition {
namespace {

using testing::interleave;
using testing::synthesiseMusic;

constexpr int kRate = 44100;
constexpr double kTrackSeconds = 30;
constexpr Hashing kKinds[] = {Hashing::kPairs, Hashing::kGuided};

Hashing otherThan(Hashing h) {
  return h == Hashing::kPairs ? Hashing::kGuided : Hashing::kPairs;
}

PeakList peaksOf(uint32_t seed) {
  const std::vector<float> music = synthesiseMusic(seed, kTrackSeconds, kRate);
  ReferenceFingerprinter fingerprinter{FingerprintConfig{}};
  fingerprinter.feed(music.data(), music.size(), 1, kRate);
  // On the catalog's storage grid, so that a rebuild from the stored peaks files the same values.
  const std::string stored = encodePeaks(fingerprinter.finish());
  PeakList peaks;
  EXPECT_TRUE(decodePeaks(stored.data(), stored.size(), peaks));
  return peaks;
}

TrackMetadata metadataOf(uint32_t seed) {
  TrackMetadata m;
  m.title = "Track " + std::to_string(seed);
  m.sourceFile = "/generated/" + std::to_string(seed);
  m.durationSeconds = kTrackSeconds;
  return m;
}

// Every hit the reader gives for the postings a kind files for these tracks, sorted.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> hitsOf(const PostingLookup& reader,
                                                             const std::vector<PeakList>& tracks,
                                                             Hashing kind) {
  const FingerprintConfig config = withHashing(FingerprintConfig{}, kind);
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
  std::vector<Posting> postings;
  std::vector<PostingHit> hits;
  for (const PeakList& peaks : tracks) {
    referencePostings(peaks, config, postings);
    for (const Posting& p : postings) {
      hits.clear();
      reader.lookup(p.hash, hits);
      for (const PostingHit& h : hits) out.emplace_back(p.hash, h.track, h.value);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The (hash, track position, value) of every posting the tracks file under a kind, sorted.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> filedBy(const std::vector<PeakList>& tracks,
                                                              Hashing kind) {
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
  std::vector<Posting> postings;
  for (uint32_t t = 0; t < tracks.size(); ++t) {
    referencePostings(tracks[t], withHashing(FingerprintConfig{}, kind), postings);
    for (const Posting& p : postings) out.emplace_back(p.hash, t, p.value);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A reader that passes lookups through and notes whether any triplet hash was asked for.
class WatchedLookup final : public PostingLookup {
 public:
  explicit WatchedLookup(std::shared_ptr<const PostingLookup> inner) : inner_(std::move(inner)) {}
  void lookup(uint32_t hash, std::vector<PostingHit>& out) const override {
    note(hash);
    inner_->lookup(hash, out);
  }
  bool lookupAtMost(uint32_t hash, size_t limit, std::vector<PostingHit>& out) const override {
    note(hash);
    return inner_->lookupAtMost(hash, limit, out);
  }
  bool lookupTracksAtMost(uint32_t hash, size_t limit, std::span<const uint32_t> tracks,
                          std::vector<PostingHit>& out) const override {
    note(hash);
    return inner_->lookupTracksAtMost(hash, limit, tracks, out);
  }
  CatalogTotals totals() const override { return inner_->totals(); }
  std::optional<TrackMetadata> trackMetadata(uint32_t track) const override {
    return inner_->trackMetadata(track);
  }
  std::optional<bool> guidedPairs() const override { return inner_->guidedPairs(); }
  bool askedForTriplets() const { return triplets_.load(); }

 private:
  void note(uint32_t hash) const {
    if (hash >= tripletHashBase(FingerprintConfig{})) triplets_.store(true);
  }
  std::shared_ptr<const PostingLookup> inner_;
  mutable std::atomic<bool> triplets_{false};
};

class Titles final : public SessionDelegate {
 public:
  void didFindMatch(const Match& match) override {
    std::lock_guard lock(mutex);
    titles.push_back(match.mediaItems.at(0).title.value_or(""));
  }
  void didNotFindMatch(const std::optional<std::string>&) override {}
  std::mutex mutex;
  std::vector<std::string> titles;
};

class CatalogHashingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = kavlo::testing::makeTempDir("kavlo-hashing");
    ASSERT_FALSE(dir.empty());
    for (uint32_t seed = 1; seed <= 3; ++seed) tracks.push_back(peaksOf(seed));
  }

  // A catalog of the first `count` tracks, made with the given kind.
  std::string makeCatalog(const std::string& name, Hashing kind, size_t count) {
    const std::string path = dir + "/" + name + ".sqlite";
    auto writer = index::CatalogWriter::open(path, withHashing(FingerprintConfig{}, kind));
    EXPECT_TRUE(writer) << writer.error().message;
    if (!writer) return path;
    for (size_t t = 0; t < count; ++t) {
      EXPECT_TRUE((*writer)->addTrack(metadataOf(uint32_t(t + 1)), tracks[t]));
    }
    EXPECT_TRUE((*writer)->finish());
    return path;
  }

  std::string dir;
  std::vector<PeakList> tracks;
};

TEST_F(CatalogHashingTest, ReadersAndWritersFollowTheCatalogWhateverTheyWereOpenedWith) {
  for (const Hashing kind : kKinds) {
    SCOPED_TRACE(hashingName(kind));
    const FingerprintConfig other = withHashing(FingerprintConfig{}, otherThan(kind));
    const std::string path = makeCatalog(hashingName(kind), kind, 2);
    {
      // A writer opened with the other kind adds under the catalog's kind; nothing is rebuilt.
      auto writer = index::CatalogWriter::open(path, other);
      ASSERT_TRUE(writer) << writer.error().message;
      EXPECT_FALSE((*writer)->rebuiltOnOpen());
      EXPECT_EQ(hashingOf((*writer)->settings()), kind);
      ASSERT_TRUE((*writer)->addTrack(metadataOf(3), tracks[2]));
      ASSERT_TRUE((*writer)->finish());
    }
    auto reader = index::IndexReader::open(path, other);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ((*reader)->guidedPairs(), kind == Hashing::kGuided);
    // Every posting of the catalog's kind is there for all three tracks, and nothing else.
    EXPECT_EQ(hitsOf(**reader, tracks, kind), filedBy(tracks, kind));

    // A session opened with the other kind hears the catalog's kind: triplets are looked up
    // only in a guided catalog, and the excerpt matches in both.
    Titles delegate;
    std::shared_ptr<WatchedLookup> watched;
    FingerprintSessionOptions options;
    options.catalogPath = path;
    options.blockWhenFull = true;
    options.openCatalog =
        [&](const std::string& p,
            const FingerprintConfig& c) -> Result<std::shared_ptr<const PostingLookup>> {
      auto opened = index::openCatalogIndex(p, withHashing(c, otherThan(kind)));
      if (!opened) return opened.error();
      watched = std::make_shared<WatchedLookup>(*opened);
      return std::shared_ptr<const PostingLookup>(watched);
    };
    {
      auto session = openFingerprintSession(delegate, options);
      const std::vector<float> music = synthesiseMusic(2, kTrackSeconds, 48000);
      const std::vector<float> audio =
          interleave(std::vector<float>(music.begin() + 8 * 48000, music.begin() + 16 * 48000), 2);
      for (size_t at = 0; at + 2048 <= audio.size() / 2; at += 2048) {
        session->matchStreamingBuffer(AudioBufferView{audio.data() + 2 * at, 2048, 2, 48000}, {});
      }
      session->finish();
    }
    ASSERT_TRUE(watched);
    EXPECT_EQ(watched->askedForTriplets(), kind == Hashing::kGuided);
    std::lock_guard lock(delegate.mutex);
    ASSERT_FALSE(delegate.titles.empty());
    for (const std::string& title : delegate.titles) EXPECT_EQ(title, "Track 2");
  }
}

TEST_F(CatalogHashingTest, AConversionGivesTheIndexOfACatalogMadeThatWay) {
  for (const Hashing kind : kKinds) {
    SCOPED_TRACE(hashingName(kind));
    const std::string made = makeCatalog(std::string("made-") + hashingName(kind), kind, 3);
    const std::string converted =
        makeCatalog(std::string("converted-") + hashingName(kind), otherThan(kind), 3);
    {
      auto writer = index::CatalogWriter::open(converted, FingerprintConfig{}, kind);
      ASSERT_TRUE(writer) << writer.error().message;
      EXPECT_TRUE((*writer)->rebuiltOnOpen());
    }
    auto a = index::IndexReader::open(made, FingerprintConfig{});
    auto b = index::IndexReader::open(converted, FingerprintConfig{});
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*b)->guidedPairs(), kind == Hashing::kGuided);
    EXPECT_EQ((*a)->totals().postingCount, (*b)->totals().postingCount);
    const auto expected = hitsOf(**a, tracks, kind);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(hitsOf(**b, tracks, kind), expected);
    // The other kind's postings are gone (a guided index keeps the pairs, so look only at
    // what pairs alone lack).
    if (kind == Hashing::kPairs) {
      const auto triplets = hitsOf(**b, tracks, Hashing::kGuided);
      EXPECT_TRUE(std::none_of(triplets.begin(), triplets.end(), [](const auto& hit) {
        return std::get<0>(hit) >= tripletHashBase(FingerprintConfig{});
      }));
    }
  }
}

// Changes index_meta with SQLite directly, as another version or an older one would have left it.
void setMeta(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(CatalogHashingTest, ACatalogWithoutTheRecordIsReadByItsSettingsKey) {
  for (const Hashing kind : kKinds) {
    SCOPED_TRACE(hashingName(kind));
    const std::string path = makeCatalog(hashingName(kind), kind, 1);
    setMeta(path, "DELETE FROM index_meta WHERE key = 'hashing'");
    auto reader = index::IndexReader::open(path, withHashing(FingerprintConfig{}, otherThan(kind)));
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ((*reader)->guidedPairs(), kind == Hashing::kGuided);
    auto writer =
        index::CatalogWriter::open(path, withHashing(FingerprintConfig{}, otherThan(kind)));
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_FALSE((*writer)->rebuiltOnOpen());
  }
}

TEST_F(CatalogHashingTest, AKindThisVersionCannotReadIsRefusedAndOnlyAConversionReplacesIt) {
  const std::string path = makeCatalog("later", Hashing::kPairs, 1);
  setMeta(path, "UPDATE index_meta SET value = 'quads' WHERE key = 'hashing'");
  auto reader = index::IndexReader::open(path, FingerprintConfig{});
  ASSERT_FALSE(reader);
  for (const char* part : {"\"quads\"", "cannot read", "reindex --hashing"}) {
    EXPECT_NE(reader.error().message.find(part), std::string::npos) << reader.error().message;
  }
  // A writer neither reads nor rebuilds it on its own...
  auto writer = index::CatalogWriter::open(path, FingerprintConfig{});
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().message.find("\"quads\""), std::string::npos);
  EXPECT_FALSE(index::IndexReader::open(path, FingerprintConfig{}));
  // ...but converts it when told to.
  {
    auto converting = index::CatalogWriter::open(path, FingerprintConfig{}, Hashing::kGuided);
    ASSERT_TRUE(converting) << converting.error().message;
  }
  auto converted = index::IndexReader::open(path, FingerprintConfig{});
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_EQ((*converted)->guidedPairs(), true);
  EXPECT_FALSE(hitsOf(**converted, {tracks[0]}, Hashing::kGuided).empty());
}

TEST(HashingNames, RoundTripAndRefuseOthers) {
  for (const Hashing kind : kKinds) EXPECT_EQ(parseHashing(hashingName(kind)), kind);
  for (const char* bad : {"", "Pairs", "triplets", "guided "}) EXPECT_FALSE(parseHashing(bad));
  EXPECT_EQ(hashingOfSettingsKey(postingSettingsKey(withHashing({}, Hashing::kGuided))),
            Hashing::kGuided);
  EXPECT_EQ(hashingOfSettingsKey(postingSettingsKey(withHashing({}, Hashing::kPairs))),
            Hashing::kPairs);
}

}  // namespace
}  // namespace kavlo::recognition
