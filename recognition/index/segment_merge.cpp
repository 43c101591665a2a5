/*
 * Builds segments in ascending hash order, either from postings sorted in memory or from cursors
 * walked side by side over existing segments. A merge first fixes the new slot of each live track
 * and the bucket layout, then feeds combined groups to one writer, or to one writer per bucket
 * range on its own thread. Parts cut at bucket boundaries share no hash, so joining them in order
 * keeps the hashes ascending.
 */
#include "recognition/index/segment_merge.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace kavlo::recognition::index {

Result<uint64_t> writeSegment(std::vector<TrackPosting>& postings,
                              const std::vector<uint32_t>& trackIds, uint64_t settingsDigest,
                              ByteSink& sink) {
  // This order gives addGroup its ascending hashes and its postings by slot, then value. It also
  // puts equal hashes side by side for counting and the largest hash last: hashes 5, 5, 9 give 2
  // distinct and a key width of 4 bits.
  std::sort(postings.begin(), postings.end(), [](const TrackPosting& a, const TrackPosting& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.slot != b.slot ? a.slot < b.slot : a.value < b.value;
  });
  uint64_t distinct = 0;
  for (size_t i = 0; i < postings.size(); ++i) {
    if (i == 0 || postings[i].hash != postings[i - 1].hash) ++distinct;
  }
  const uint32_t keyBits = postings.empty() ? 0 : keyBitsOf(postings.back().hash);
  SegmentWriter writer(sink, trackIds, distinct, keyBits, settingsDigest);
  std::vector<SlotPosting> group;
  for (size_t i = 0; i < postings.size();) {
    const uint32_t hash = postings[i].hash;
    group.clear();
    for (; i < postings.size() && postings[i].hash == hash; ++i) {
      group.push_back(SlotPosting{postings[i].slot, postings[i].value});
    }
    if (Result<void> added = writer.addGroup(hash, group); !added) return added.error();
  }
  if (Result<void> done = writer.finish(); !done) return done.error();
  return writer.postingCount();
}

namespace {

// The merged track table (every live track, ascending id) and each input slot's new slot.
struct MergedTracks {
  std::vector<uint32_t> ids;
  std::vector<std::vector<uint32_t>> remap;  // per input, per slot; ~0 when dropped
};

// Slots can be assigned only after the ids of all inputs are gathered, sorted and made unique.
// With ids {3, 8} (8 not live) and {5, 8} (both live), the merged ids are {3, 5, 8} and the remaps
// {0, ~0} and {1, 2}. liveSlots needs an entry for each slot of its view. A track live in two
// inputs gets one slot, and its postings from both are kept.
MergedTracks mergedTracks(const std::vector<MergeInput>& inputs) {
  MergedTracks m;
  for (const MergeInput& in : inputs) {
    for (uint32_t slot = 0; slot < in.view->trackCount(); ++slot) {
      if (in.liveSlots[slot]) m.ids.push_back(in.view->trackId(slot));
    }
  }
  std::sort(m.ids.begin(), m.ids.end());
  m.ids.erase(std::unique(m.ids.begin(), m.ids.end()), m.ids.end());
  m.remap.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const MergeInput& in = inputs[i];
    m.remap[i].assign(in.view->trackCount(), ~uint32_t(0));
    for (uint32_t slot = 0; slot < in.view->trackCount(); ++slot) {
      if (!in.liveSlots[slot]) continue;
      m.remap[i][slot] = uint32_t(
          std::lower_bound(m.ids.begin(), m.ids.end(), in.view->trackId(slot)) - m.ids.begin());
    }
  }
  return m;
}

// Merges the inputs' groups of hashes in [fromHash, endHash) into writer.
Result<void> mergeRange(const std::vector<MergeInput>& inputs, const MergedTracks& tracks,
                        const KeepAtMost& keepAtMost, uint64_t fromHash, uint64_t endHash,
                        SegmentWriter& writer) {
  // The group an input stands at, read but not yet merged. Once valid is false the head is not
  // advanced again.
  struct Head {
    SegmentView::Cursor cursor;
    uint32_t hash = 0;
    std::vector<SlotPosting> postings;
    uint64_t countOnly = 0;
    bool valid = false;
  };
  std::vector<Head> heads;
  heads.reserve(inputs.size());
  for (const MergeInput& in : inputs)
    heads.push_back(Head{SegmentView::Cursor(*in.view, fromHash), 0, {}, 0, false});
  // A hash at or past endHash ends the head for this range, since a cursor's hashes only ascend;
  // that group belongs to a later part. The bounds are 64-bit because the end can be 2^32.
  const auto advance = [&](Head& h) {
    h.valid = h.cursor.next(h.hash, h.postings, h.countOnly) && h.hash < endHash;
  };
  for (Head& h : heads) advance(h);
  std::vector<SlotPosting> group;
  for (;;) {
    bool any = false;
    uint32_t hash = 0;
    // The smallest hash among the heads comes next, which keeps the output ascending.
    for (const Head& h : heads) {
      if (h.valid && (!any || h.hash < hash)) hash = h.hash, any = true;
    }
    if (!any) return {};
    group.clear();
    // Postings already left out: their tracks are unknown, so removed ones still count.
    uint64_t leftOut = 0;
    for (size_t i = 0; i < heads.size(); ++i) {
      Head& h = heads[i];
      if (!h.valid || h.hash != hash) continue;
      leftOut += h.countOnly;
      for (const SlotPosting& p : h.postings) {
        const uint32_t slot = tracks.remap[i][p.slot];
        if (slot != ~uint32_t(0)) group.push_back(SlotPosting{slot, p.value});
      }
      // Overwrites the head's hash and postings, so it must follow their use; the loop compares
      // against its own copy of the hash.
      advance(h);
    }
    const uint64_t count = leftOut + group.size();
    // Postings left out earlier cannot be restored, so one count-only input makes the whole group
    // count-only: 50 left out and 3 live are filed as 53. Otherwise, with a limit of 100, a hash
    // with 100 postings keeps them and one with 101 becomes a count.
    if (count >= 2 && (leftOut > 0 || (keepAtMost && count > keepAtMost(hash)))) {
      if (Result<void> added = writer.addCountOnly(hash, count); !added) return added;
      continue;
    }
    // Each input's postings were appended in turn, so their new slots can interleave, and addGroup
    // needs them in order.
    std::sort(group.begin(), group.end());
    if (Result<void> added = writer.addGroup(hash, group); !added) return added;
  }
}

}  // namespace

Result<uint64_t> mergeSegments(const std::vector<MergeInput>& inputs, uint64_t settingsDigest,
                               ByteSink& sink, const KeepAtMost& keepAtMost,
                               const MergeThreads& threads) {
  const MergedTracks tracks = mergedTracks(inputs);
  uint64_t expectedHashes = 0;
  uint32_t keyBits = 0;
  const SegmentView* largest = nullptr;
  for (const MergeInput& in : inputs) {
    // The width must cover the hashes of every input, hence the maximum. The hash count only sizes
    // the directory, so the largest input's count serves as an estimate although the union may
    // hold more.
    keyBits = std::max(keyBits, in.view->keyBits());
    expectedHashes = std::max<uint64_t>(expectedHashes, in.view->hashCount());
    if (!largest || in.view->postingCount() > largest->postingCount()) largest = in.view;
  }
  const SegmentLayout layout = segmentLayoutFor(expectedHashes, keyBits);
  if (threads.threads <= 1 || !threads.scratch || !largest) {
    SegmentWriter writer(sink, tracks.ids, expectedHashes, keyBits, settingsDigest);
    const uint64_t end = layout.firstHash(layout.buckets());
    if (Result<void> merged = mergeRange(inputs, tracks, keepAtMost, 0, end, writer); !merged) {
      return merged.error();
    }
    if (Result<void> done = writer.finish(); !done) return done.error();
    return writer.postingCount();
  }
  // Parts of about equal shares of the largest input's bytes, cut at buckets of the output.
  std::vector<uint64_t> cuts = {0};
  for (unsigned t = 1; t < threads.threads; ++t) {
    const uint64_t hash = largest->hashAtDataFraction(double(t) / threads.threads);
    // Tested before the cast: a hash of 2^32 would become 0 in 32 bits and land in the first
    // bucket.
    const uint64_t bucket = hash >= layout.firstHash(layout.buckets())
                                ? layout.buckets()
                                : layout.bucketOf(uint32_t(hash));
    // Keeps the cuts strictly ascending, so no part is empty of buckets and there may be fewer
    // parts than threads. With 8 buckets and candidates 2, 2 and 8, the cuts are {0, 2, 8}, two
    // parts.
    if (bucket > cuts.back()) cuts.push_back(bucket);
  }
  if (cuts.back() < layout.buckets()) cuts.push_back(layout.buckets());
  const size_t partCount = cuts.size() - 1;
  std::vector<std::optional<Result<SegmentWriter::Part>>> parts(partCount);
  // Each call fills only its own element of parts, which is sized beforehand, so the threads need
  // no lock among themselves.
  const auto mergePart = [&](size_t i) {
    Result<ByteSink*> file = threads.scratch->create(i);
    if (!file) {
      parts[i].emplace(file.error());
      return;
    }
    SegmentWriter writer(**file, uint32_t(tracks.ids.size()), layout, cuts[i], cuts[i + 1]);
    Result<void> merged = mergeRange(inputs, tracks, keepAtMost, layout.firstHash(cuts[i]),
                                     layout.firstHash(cuts[i + 1]), writer);
    if (!merged) {
      parts[i].emplace(merged.error());
      return;
    }
    parts[i].emplace(writer.finishPart());
  };
  {
    std::vector<std::thread> workers;
    for (size_t i = 1; i < partCount; ++i) workers.emplace_back(mergePart, i);
    // The calling thread takes part 0, which always exists because a layout has at least one
    // bucket. All workers are joined before parts is read.
    mergePart(0);
    for (std::thread& w : workers) w.join();
  }
  std::vector<SegmentWriter::Part> written;
  uint64_t postings = 0;
  for (auto& part : parts) {
    // Errors surface here, the lowest-numbered part's first, before anything has been written to
    // sink.
    if (!*part) return part->error();
    postings += (*part)->postingCount;
    written.push_back(std::move(**part));
  }
  Result<void> joined =
      joinSegmentParts(sink, tracks.ids, layout, settingsDigest, written,
                       [&](size_t i, ByteSink& to) { return threads.scratch->append(i, to); });
  if (!joined) return joined.error();
  return postings;
}

}  // namespace kavlo::recognition::index
