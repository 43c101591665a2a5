// Segments: what is written is what a lookup finds, merges keep only live tracks, and damaged or
// foreign bytes are refused or read as nothing, never past their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
// Values are valueBase with the bits of valueMask random.
std::vector<TrackPosting> randomPostings(size_t count, size_t tracks, uint32_t hashRange,
                                         uint32_t seed, uint32_t valueMask = ~0u,
                                         uint32_t valueBase = 0) {
  std::mt19937 random(seed);
  std::vector<TrackPosting> postings;
  for (size_t i = 0; i < count; ++i) {
    postings.push_back(TrackPosting{uint32_t(random() % hashRange), uint32_t(random() % tracks),
                                    valueBase | (uint32_t(random()) & valueMask)});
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
  // postings a hash; values whose varying bits are all of them, the low ones only, scattered
  // between fixed ones, or none.
  struct Case {
    size_t count;
    uint32_t hashRange;
    uint32_t valueMask = ~0u;
    uint32_t valueBase = 0;
  };
  for (const Case c : std::vector<Case>{{0, 10},
                                        {1, 10},
                                        {500, 20},
                                        {5000, 300000},
                                        {20000, 0xffffffffu},
                                        {30000, 40},
                                        {3000, 50, 0x007fffffu, 0},
                                        {3000, 50, 0x0f0f00f3u, 0xa0000004u},
                                        {3000, 50, 0x00000003u, 0x80000000u},
                                        {500, 7, 0, 0xdeadbeefu}}) {
    const size_t count = c.count;
    const std::vector<uint32_t> ids = {3, 7, 8, 100, 4000000000u};
    std::vector<TrackPosting> postings =
        randomPostings(count, ids.size(), c.hashRange, 5, c.valueMask, c.valueBase);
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
      // Some slots only: the same postings as the whole group's of those slots.
      for (const std::vector<uint32_t>& slots :
           std::vector<std::vector<uint32_t>>{{0}, {1, 3}, {4}, {0, 1, 2, 3, 4}}) {
        std::vector<SlotPosting> some;
        view->readSlots(view->group(hash), slots, some);
        std::vector<std::pair<uint32_t, uint32_t>> got, want;
        for (const SlotPosting& p : some) got.push_back({ids[p.slot], p.value});
        for (const auto& [id, value] : list) {
          for (uint32_t slot : slots) {
            if (ids[slot] == id) want.push_back({id, value});
          }
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "hash " << hash << ", " << slots.size() << " slots";
      }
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

// Segments file hashes within the width of their largest: a merge of a narrow and a wide one
// finds every posting of both, and neither finds hashes beyond its width.
TEST(Segment, MergeOfSegmentsOfOtherHashWidthsFindsBoth) {
  MemorySink a, b;
  std::vector<TrackPosting> pa = randomPostings(2000, 2, 300, 21);      // 9 bits
  std::vector<TrackPosting> pb = randomPostings(2000, 2, 3000000, 22);  // 22 bits
  Expected expected;
  for (const TrackPosting& p : pa) expected[p.hash].push_back({p.slot == 0 ? 1u : 2u, p.value});
  for (const TrackPosting& p : pb) expected[p.hash].push_back({p.slot == 0 ? 3u : 4u, p.value});
  ASSERT_TRUE(writeSegment(pa, {1, 2}, kDigest, a));
  ASSERT_TRUE(writeSegment(pb, {3, 4}, kDigest, b));
  auto va = SegmentView::open(a.bytes, kDigest);
  auto vb = SegmentView::open(b.bytes, kDigest);
  ASSERT_TRUE(va && vb);
  EXPECT_TRUE(found(*va, 512).empty());
  EXPECT_TRUE(found(*vb, 1u << 22).empty());
  for (const auto& order :
       {std::vector<const SegmentView*>{&*va, &*vb}, std::vector<const SegmentView*>{&*vb, &*va}}) {
    MemorySink merged;
    auto count = mergeSegments(
        {MergeInput{order[0], {true, true}}, MergeInput{order[1], {true, true}}}, kDigest, merged);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 4000u);
    auto view = SegmentView::open(merged.bytes, kDigest);
    ASSERT_TRUE(view) << view.error().message;
    for (auto& [hash, list] : expected) {
      std::sort(list.begin(), list.end());
      ASSERT_EQ(found(*view, hash), list) << "hash " << hash;
    }
    EXPECT_TRUE(found(*view, 1u << 22).empty());
  }
}

// Parts of a merge held in memory.
class MemoryScratch final : public MergeScratch {
 public:
  explicit MemoryScratch(size_t parts) : parts_(parts) {}
  Result<ByteSink*> create(size_t part) override {
    if (part >= parts_.size()) return makeError("no such part");
    ++created;
    return static_cast<ByteSink*>(&parts_[part]);
  }
  Result<void> append(size_t part, ByteSink& sink) override {
    return sink.write(parts_[part].bytes.data(), parts_[part].bytes.size());
  }
  std::atomic<int> created = 0;  // parts are made on the merge's threads

 private:
  std::vector<MemorySink> parts_;
};

// A merge split by hash range across threads writes the very bytes one thread writes, whatever
// the inputs' widths and however many parts the hashes allow.
TEST(Segment, AMergeOnSeveralThreadsWritesWhatOneThreadWrites) {
  struct Case {
    uint32_t narrowRange, wideRange;
  };
  for (const Case c : {Case{300, 3000000}, Case{40, 60}, Case{5, 3}}) {
    MemorySink a, b, c2;
    std::vector<TrackPosting> pa = randomPostings(3000, 3, c.narrowRange, 31);
    std::vector<TrackPosting> pb = randomPostings(5000, 2, c.wideRange, 32);
    std::vector<TrackPosting> pc = randomPostings(100, 1, c.wideRange, 33);
    ASSERT_TRUE(writeSegment(pa, {1, 2, 3}, kDigest, a));
    ASSERT_TRUE(writeSegment(pb, {4, 5}, kDigest, b));
    ASSERT_TRUE(writeSegment(pc, {6}, kDigest, c2));
    auto va = SegmentView::open(a.bytes, kDigest);
    auto vb = SegmentView::open(b.bytes, kDigest);
    auto vc = SegmentView::open(c2.bytes, kDigest);
    ASSERT_TRUE(va && vb && vc);
    // Track 2 is gone, and hashes over 20 postings keep their count alone.
    const std::vector<MergeInput> inputs = {MergeInput{&*va, {true, false, true}},
                                            MergeInput{&*vb, {true, true}},
                                            MergeInput{&*vc, {true}}};
    const KeepAtMost bar = [](uint32_t) { return uint64_t(20); };
    MemorySink single;
    auto one = mergeSegments(inputs, kDigest, single, bar);
    ASSERT_TRUE(one) << one.error().message;
    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      MemoryScratch scratch(threads);
      MemorySink split;
      auto count = mergeSegments(inputs, kDigest, split, bar, MergeThreads{threads, &scratch});
      ASSERT_TRUE(count) << count.error().message;
      EXPECT_EQ(*count, *one);
      EXPECT_TRUE(split.bytes == single.bytes);
      if (c.wideRange > 1000) {
        EXPECT_EQ(scratch.created.load(), int(threads));
      }
    }
  }
}

// A merge keeps a hash over its bar as its count alone: lookups find none of its postings, its
// count still weighs it, and a later merge keeps it so (with the count of both) even when the
// bar is lifted; hashes at or under the bar keep every posting.
TEST(Segment, MergeKeepsOnlyTheCountOfHashesOverTheBar) {
  MemorySink a, b;
  std::vector<TrackPosting> pa = randomPostings(4000, 3, 40, 11);  // about 100 a hash
  std::vector<TrackPosting> pb = randomPostings(300, 3, 40, 12);
  std::map<uint32_t, uint64_t> counts;
  for (const TrackPosting& p : pa) ++counts[p.hash];
  for (const TrackPosting& p : pb) ++counts[p.hash];
  ASSERT_TRUE(writeSegment(pa, {1, 2, 3}, kDigest, a));
  ASSERT_TRUE(writeSegment(pb, {4, 5, 6}, kDigest, b));
  auto va = SegmentView::open(a.bytes, kDigest);
  auto vb = SegmentView::open(b.bytes, kDigest);
  ASSERT_TRUE(va && vb);
  // Even hashes are held to 100 postings, odd ones to none at all... but 1 (a lone posting is
  // always kept whole).
  const KeepAtMost bar = [](uint32_t hash) { return hash % 2 == 0 ? uint64_t(100) : uint64_t(0); };
  MemorySink merged;
  auto count =
      mergeSegments({MergeInput{&*va, {true, true, true}}, MergeInput{&*vb, {true, true, true}}},
                    kDigest, merged, bar);
  ASSERT_TRUE(count) << count.error().message;
  auto view = SegmentView::open(merged.bytes, kDigest);
  ASSERT_TRUE(view) << view.error().message;
  uint64_t kept = 0;
  for (const auto& [hash, n] : counts) {
    const bool over = n > bar(hash);
    const SegmentView::Group g = view->group(hash);
    EXPECT_EQ(g.count, n) << "hash " << hash;
    EXPECT_EQ(g.countOnly, over) << "hash " << hash;
    EXPECT_EQ(found(*view, hash).size(), over ? 0u : n) << "hash " << hash;
    if (!over) kept += n;
  }
  EXPECT_EQ(*count, kept);
  EXPECT_GT(kept, 0u);
  // Merged again with a third segment and no bar: what was left out stays out, counted.
  MemorySink c, again;
  std::vector<TrackPosting> pc = randomPostings(200, 1, 40, 13);
  for (const TrackPosting& p : pc) ++counts[p.hash];
  ASSERT_TRUE(writeSegment(pc, {7}, kDigest, c));
  auto vc = SegmentView::open(c.bytes, kDigest);
  ASSERT_TRUE(vc);
  ASSERT_TRUE(mergeSegments(
      {MergeInput{&*view, std::vector<bool>(6, true)}, MergeInput{&*vc, {true}}}, kDigest, again));
  auto second = SegmentView::open(again.bytes, kDigest);
  ASSERT_TRUE(second);
  for (const auto& [hash, n] : counts) {
    const SegmentView::Group g = second->group(hash);
    EXPECT_EQ(g.count, n) << "hash " << hash;
    if (g.countOnly) {
      EXPECT_TRUE(found(*second, hash).empty());
    }
    EXPECT_EQ(g.countOnly, view->group(hash).countOnly) << "hash " << hash;
  }
}

TEST(Segment, ForeignTruncatedOrDamagedBytesAreRefusedOrReadAsNothing) {
  // Small groups, and large ones with skip entries.
  for (const auto& [count, hashRange] :
       std::vector<std::pair<size_t, uint32_t>>{{2000, 1000}, {4000, 10}}) {
    MemorySink sink;
    std::vector<TrackPosting> postings = randomPostings(count, 3, hashRange, 3);
    ASSERT_TRUE(writeSegment(postings, {1, 2, 3}, kDigest, sink));
    EXPECT_FALSE(SegmentView::open(sink.bytes, kDigest + 1));  // other settings
    for (size_t cut : {size_t(0), size_t(7), sink.bytes.size() / 2, sink.bytes.size() - 1}) {
      std::vector<uint8_t> part(sink.bytes.begin(), sink.bytes.begin() + std::ptrdiff_t(cut));
      EXPECT_FALSE(SegmentView::open(part, kDigest)) << "cut at " << cut;
    }
    // Flipped bytes in the data: lookups stay inside the bytes (ASan would tell) and find at
    // most postings of known slots.
    std::mt19937 random(4);
    const std::vector<uint32_t> some = {1};
    for (int round = 0; round < 50; ++round) {
      std::vector<uint8_t> damaged = sink.bytes;
      for (int i = 0; i < 20; ++i)
        damaged[8 + random() % (damaged.size() / 2)] ^= uint8_t(random());
      auto view = SegmentView::open(damaged, kDigest);
      if (!view) continue;
      std::vector<SlotPosting> out;
      for (uint32_t hash = 0; hash < hashRange; ++hash) {
        view->lookup(hash, out);
        view->readSlots(view->group(hash), some, out);
      }
      for (const SlotPosting& p : out) EXPECT_LT(p.slot, 3u);
    }
  }
}

}  // namespace
}  // namespace kavlo::recognition::index
