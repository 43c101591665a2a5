// Writing segments: one from in-memory postings, and one from several segments merged (a
// streaming k-way merge in hash order that keeps only the postings of live tracks). Pure logic
// over segment views and a sink; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/result/result.h"
#include "recognition/index/segment.h"

namespace kavlo::recognition::index {

struct TrackPosting {
  uint32_t hash = 0;
  uint32_t slot = 0;
  uint32_t value = 0;
};

// Writes postings (any order; sorted here) of tracks with these catalog ids (slot = position in
// trackIds, ascending ids). Returns the posting count.
Result<uint64_t> writeSegment(std::vector<TrackPosting>& postings,
                              const std::vector<uint32_t>& trackIds, uint64_t settingsDigest,
                              ByteSink& sink);

struct MergeInput {
  const SegmentView* view = nullptr;
  std::vector<bool> liveSlots;  // per slot of view: whether its postings are kept
};

// The most postings of a hash that lookups read: a merged group of more is kept as its count
// alone. Empty: every posting is kept.
using KeepAtMost = std::function<uint64_t(uint32_t hash)>;

// Scratch room for a merge on several threads: each thread writes its part of the merged segment
// (a range of its buckets) to a scratch file, and the parts are then appended to the segment in
// order.
class MergeScratch {
 public:
  virtual ~MergeScratch() = default;
  // A new scratch file for part i (any thread; each part once). It lives until append or the
  // scratch's end.
  virtual Result<ByteSink*> create(size_t part) = 0;
  // Appends what part i's file holds to sink and lets the file go.
  virtual Result<void> append(size_t part, ByteSink& sink) = 0;
};

// How a merge runs: on one thread, or on threads threads each merging a range of hashes into a
// part of the segment (scratch set). The segment is the same either way.
struct MergeThreads {
  unsigned threads = 1;
  MergeScratch* scratch = nullptr;
};

// Merges the inputs' live postings into one segment. A hash with more postings than keepAtMost
// allows, counting those of count-only groups of the inputs, becomes a count-only group (which
// stays so: the postings left out cannot come back). Returns the posting count written out.
// The hashes a thread merges hold about an equal share of the largest input's bytes; each
// thread holds a group of each input at a time, so memory does not grow with the inputs' size.
Result<uint64_t> mergeSegments(const std::vector<MergeInput>& inputs, uint64_t settingsDigest,
                               ByteSink& sink, const KeepAtMost& keepAtMost = {},
                               const MergeThreads& threads = {});

}  // namespace kavlo::recognition::index
