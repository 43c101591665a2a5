// The triplet hits of the last few seconds, held track by track so that the coarse estimate reads
// one track's hits together and skips every track whose hits cannot outvote the targets found
// so far. Hits leave in the order they came, as they would from one queue.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "recognition/fingerprint/matcher.h"

namespace kavlo::recognition {

class TripletWindow {
 public:
  // One track's hits in the order they came, and how many of them fall in each group (a part of
  // the track that a vote cell never spans, given on add).
  struct Track {
    uint32_t track = 0;
    std::vector<Hit> hits;  // live from head on
    size_t head = 0;
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // (group, hits), hits > 0

    std::span<const Hit> live() const { return std::span<const Hit>(hits).subspan(head); }
    uint32_t largestGroup() const;
  };

  void add(const Hit& hit, uint32_t group);
  // Removes hits from the oldest on while the oldest lies before frame.
  void dropBefore(double frame);

  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  // The smallest query frame held (the window must not be empty).
  float oldestQueryFrame() const { return minima_.front().frame; }
  // Every track with hits held, in no particular order.
  const std::vector<Track>& tracks() const { return tracks_; }
  bool isLive(const Track& t) const { return t.head < t.hits.size(); }
  // Counts every hit added or dropped: equal counts, equal windows.
  uint64_t version() const { return version_; }

 private:
  struct Held {
    uint32_t slot;
    uint32_t group;
    float queryFrame;
  };
  struct Minimum {
    float frame;
    uint64_t seq;
  };
  std::deque<Held> order_;
  uint64_t version_ = 0;
  uint64_t firstSeq_ = 0;       // sequence number of order_.front()
  std::deque<Minimum> minima_;  // increasing frames: the smallest of what is held first
  std::vector<Track> tracks_;   // slots; a slot without live hits is free
  std::vector<uint32_t> free_;
  std::vector<uint32_t> slotOf_;  // by track: its slot, or kNoSlot
  static constexpr uint32_t kNoSlot = ~uint32_t(0);
};

}  // namespace kavlo::recognition
