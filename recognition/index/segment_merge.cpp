#include "recognition/index/segment_merge.h"

#include <algorithm>

namespace kavlo::recognition::index {

Result<uint64_t> writeSegment(std::vector<TrackPosting>& postings,
                              const std::vector<uint32_t>& trackIds, uint64_t settingsDigest,
                              ByteSink& sink) {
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

Result<uint64_t> mergeSegments(const std::vector<MergeInput>& inputs, uint64_t settingsDigest,
                               ByteSink& sink, const KeepAtMost& keepAtMost) {
  // The merged track table: every live track, ascending id, and each input slot's new slot.
  std::vector<uint32_t> ids;
  uint64_t expectedHashes = 0;
  uint32_t keyBits = 0;
  for (const MergeInput& in : inputs) {
    keyBits = std::max(keyBits, in.view->keyBits());
    for (uint32_t slot = 0; slot < in.view->trackCount(); ++slot) {
      if (in.liveSlots[slot]) ids.push_back(in.view->trackId(slot));
    }
    expectedHashes = std::max<uint64_t>(expectedHashes, in.view->hashCount());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::vector<uint32_t>> remap(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const MergeInput& in = inputs[i];
    remap[i].assign(in.view->trackCount(), ~uint32_t(0));
    for (uint32_t slot = 0; slot < in.view->trackCount(); ++slot) {
      if (!in.liveSlots[slot]) continue;
      remap[i][slot] =
          uint32_t(std::lower_bound(ids.begin(), ids.end(), in.view->trackId(slot)) - ids.begin());
    }
  }
  SegmentWriter writer(sink, ids, expectedHashes, keyBits, settingsDigest);
  struct Head {
    SegmentView::Cursor cursor;
    uint32_t hash = 0;
    std::vector<SlotPosting> postings;
    uint64_t countOnly = 0;
    bool valid = false;
  };
  std::vector<Head> heads;
  for (const MergeInput& in : inputs)
    heads.push_back(Head{SegmentView::Cursor(*in.view), 0, {}, 0, false});
  for (Head& h : heads) h.valid = h.cursor.next(h.hash, h.postings, h.countOnly);
  std::vector<SlotPosting> group;
  for (;;) {
    bool any = false;
    uint32_t hash = 0;
    for (const Head& h : heads) {
      if (h.valid && (!any || h.hash < hash)) hash = h.hash, any = true;
    }
    if (!any) break;
    group.clear();
    // Postings already left out: their tracks are unknown, so removed ones still count.
    uint64_t leftOut = 0;
    for (size_t i = 0; i < heads.size(); ++i) {
      Head& h = heads[i];
      if (!h.valid || h.hash != hash) continue;
      leftOut += h.countOnly;
      for (const SlotPosting& p : h.postings) {
        const uint32_t slot = remap[i][p.slot];
        if (slot != ~uint32_t(0)) group.push_back(SlotPosting{slot, p.value});
      }
      h.valid = h.cursor.next(h.hash, h.postings, h.countOnly);
    }
    const uint64_t count = leftOut + group.size();
    if (count >= 2 && (leftOut > 0 || (keepAtMost && count > keepAtMost(hash)))) {
      if (Result<void> added = writer.addCountOnly(hash, count); !added) return added.error();
      continue;
    }
    std::sort(group.begin(), group.end());
    if (Result<void> added = writer.addGroup(hash, group); !added) return added.error();
  }
  if (Result<void> done = writer.finish(); !done) return done.error();
  return writer.postingCount();
}

}  // namespace kavlo::recognition::index
