// Segments: what is written is what a lookup finds, merges keep only live tracks, and damaged or
// foreign bytes are refused or read as nothing, never past their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "recognition/index/segment.h"
#include "recognition/index/segment_merge.h"

namespace kavlo::recognition::index {
namespace {

constexpr uint64_t kDigest = 0x1234;

class MemorySink final : public ByteSink {
 public:
  Result<void> write(const void* data, size_t bytes) override {
    const auto* at = static_cast<const uint8_t*>(data);
    this->bytes.insert(this->bytes.end(), at, at + bytes);
    return {};
  }
  std::vector<uint8_t> bytes;
};

using Expected =
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>;  // hash -> (id, value)

// Random postings of the given track ids; hashes from a small range, so many repeat.
std::vector<TrackPosting> randomPostings(size_t count, size_t tracks, uint32_t hashRange,
                                         uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<TrackPosting> postings;
  for (size_t i = 0; i < count; ++i) {
    postings.push_back(TrackPosting{uint32_t(random() % hashRange), uint32_t(random() % tracks),
                                    uint32_t(random())});
  }
  return postings;
}

std::vector<std::pair<uint32_t, uint32_t>> found(const SegmentView& view, uint32_t hash) {
  std::vector<SlotPosting> out;
  view.lookup(hash, out);
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  for (const SlotPosting& p : out) ids.push_back({view.trackId(p.slot), p.value});
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Segment, LookupsFindExactlyWhatWasWritten) {
  // Hash ranges from dense small numbers to full 32-bit values; sizes from empty to many
  // postings a hash.
  for (const auto& [count, hashRange] : std::vector<std::pair<size_t, uint32_t>>{
           {0, 10}, {1, 10}, {500, 20}, {5000, 300000}, {20000, 0xffffffffu}}) {
    const std::vector<uint32_t> ids = {3, 7, 8, 100, 4000000000u};
    std::vector<TrackPosting> postings = randomPostings(count, ids.size(), hashRange, 5);
    Expected expected;
    for (const TrackPosting& p : postings) expected[p.hash].push_back({ids[p.slot], p.value});
    MemorySink sink;
    auto written = writeSegment(postings, ids, kDigest, sink);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, count);
    auto view = SegmentView::open(sink.bytes, kDigest);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->postingCount(), count);
    for (auto& [hash, list] : expected) {
      std::sort(list.begin(), list.end());
      EXPECT_EQ(found(*view, hash), list) << "hash " << hash;
      EXPECT_EQ(view->group(hash).count, list.size()) << "hash " << hash;
    }
    for (uint32_t probe : {1u << 31, 12345u, 0xfffffffeu}) {
      if (!expected.count(probe)) {
        EXPECT_TRUE(found(*view, probe).empty());
        EXPECT_EQ(view->group(probe).count, 0u);
      }
    }
  }
}

TEST(Segment, MergeKeepsLiveTracksOnly) {
  MemorySink a, b;
  std::vector<TrackPosting> pa = randomPostings(3000, 2, 500, 1);  // ids 10, 20
  std::vector<TrackPosting> pb = randomPostings(3000, 2, 500, 2);  // ids 20 (newer copy), 30
  Expected expected;
  for (const TrackPosting& p : pa) {
    if (p.slot == 0) expected[p.hash].push_back({10, p.value});
  }
  for (const TrackPosting& p : pb) expected[p.hash].push_back({p.slot == 0 ? 20u : 30u, p.value});
  ASSERT_TRUE(writeSegment(pa, {10, 20}, kDigest, a));
  ASSERT_TRUE(writeSegment(pb, {20, 30}, kDigest, b));
  auto va = SegmentView::open(a.bytes, kDigest);
  auto vb = SegmentView::open(b.bytes, kDigest);
  ASSERT_TRUE(va && vb);
  // Track 20 lives in b (it was replaced); a's copy is dropped.
  MemorySink merged;
  auto count = mergeSegments({MergeInput{&*va, {true, false}}, MergeInput{&*vb, {true, true}}},
                             kDigest, merged);
  ASSERT_TRUE(count) << count.error().message;
  auto view = SegmentView::open(merged.bytes, kDigest);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->trackCount(), 3u);
  size_t total = 0;
  for (auto& [hash, list] : expected) {
    std::sort(list.begin(), list.end());
    EXPECT_EQ(found(*view, hash), list) << "hash " << hash;
    total += list.size();
  }
  EXPECT_EQ(*count, total);
}

TEST(Segment, ForeignTruncatedOrDamagedBytesAreRefusedOrReadAsNothing) {
  MemorySink sink;
  std::vector<TrackPosting> postings = randomPostings(2000, 3, 1000, 3);
  ASSERT_TRUE(writeSegment(postings, {1, 2, 3}, kDigest, sink));
  EXPECT_FALSE(SegmentView::open(sink.bytes, kDigest + 1));  // other settings
  for (size_t cut : {size_t(0), size_t(7), sink.bytes.size() / 2, sink.bytes.size() - 1}) {
    std::vector<uint8_t> part(sink.bytes.begin(), sink.bytes.begin() + std::ptrdiff_t(cut));
    EXPECT_FALSE(SegmentView::open(part, kDigest)) << "cut at " << cut;
  }
  // Flipped bytes in the data: lookups stay inside the bytes (ASan would tell) and find at most
  // postings of known slots.
  std::mt19937 random(4);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> damaged = sink.bytes;
    for (int i = 0; i < 20; ++i) damaged[8 + random() % (damaged.size() / 2)] ^= uint8_t(random());
    auto view = SegmentView::open(damaged, kDigest);
    if (!view) continue;
    std::vector<SlotPosting> out;
    for (uint32_t hash = 0; hash < 1000; ++hash) view->lookup(hash, out);
    for (const SlotPosting& p : out) EXPECT_LT(p.slot, 3u);
  }
}

}  // namespace
}  // namespace kavlo::recognition::index
