// The triplet hits of the last few seconds, held track by track so that the coarse estimate reads
// one track's hits together and skips every track whose hits cannot outvote the targets found
// so far. Hits leave in the order they came, as they would from one queue.
//
// A track's hits lie in fixed blocks drawn from one pool, so that storage follows the hits held
// (a track wastes at most a block's room at each end) and a steady window allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "recognition/fingerprint/matcher.h"

namespace kavlo::recognition {

class TripletWindow {
 public:
  static constexpr size_t kBlockHits = 16;
  // A hit without its track, which its Track holds.
  struct Stored {
    float queryFrame;
    float referenceFrame;
    float logOffset;
    float speed;
  };
  using Block = std::array<Stored, kBlockHits>;

  // One track's hits in the order they came, and how many of them fall in each group (a part of
  // the track that a vote cell never spans, given on add: 0-255).
  struct Track {
    static constexpr int kGroups = 12;  // a speed range's offsets span about nine
    uint32_t track = 0;
    uint32_t head = 0;       // the oldest hit's place in the first block
    uint32_t count = 0;      // hits held
    Stored* tail = nullptr;  // the last block's hits
    std::vector<uint32_t> blocks;
    // (group, hits), hits > 0: the first kGroups here, the rest in moreGroups.
    std::array<uint8_t, kGroups> groupIds{};
    std::array<uint32_t, kGroups> groupHits{};
    int groupsUsed = 0;
    std::vector<std::pair<uint32_t, uint32_t>> moreGroups;

    uint32_t largestGroup() const;
    void countGroup(uint32_t group, int change);
  };

  void add(const Hit& hit, uint32_t group);
  // Removes hits from the oldest on while the oldest lies before frame.
  void dropBefore(double frame);

  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  // The smallest query frame held (the window must not be empty).
  float oldestQueryFrame() const { return minima_.front().frame; }
  // Every track slot, in no particular order; a slot with no hits is free.
  const std::vector<Track>& tracks() const { return tracks_; }
  // Calls f(i, hit) for the track's hits, oldest first.
  template <class F>
  void forEachHit(const Track& t, F&& f) const {
    for (uint32_t i = 0; i < t.count; ++i) {
      const uint32_t at = t.head + i;
      const Stored& s = (*blocks_[t.blocks[at / kBlockHits]])[at % kBlockHits];
      f(i, Hit{t.track, s.queryFrame, s.referenceFrame, s.logOffset, s.speed});
    }
  }
  // Counts every hit added or dropped: equal counts, equal windows.
  uint64_t version() const { return version_; }

 private:
  // Four bytes a hit in the order they came: the slot in the low 24 bits and the group in the
  // high 8.
  static constexpr uint32_t kSlotBits = 24;
  struct Minimum {
    float frame;
    uint64_t seq;
  };
  uint32_t takeBlock();
  const Stored& oldestOf(const Track& t) const { return (*blocks_[t.blocks.front()])[t.head]; }

  std::deque<uint32_t> order_;
  uint64_t version_ = 0;
  uint64_t firstSeq_ = 0;       // sequence number of order_.front()
  std::deque<Minimum> minima_;  // increasing frames: the smallest of what is held first
  std::vector<Track> tracks_;   // slots
  std::vector<uint32_t> freeSlots_;
  // Tracks are numbered densely (index positions), so a table finds their slots.
  std::vector<uint32_t> slotOf_;  // by track: its slot, or kNoSlot
  static constexpr uint32_t kNoSlot = ~uint32_t(0);
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<uint32_t> freeBlocks_;
};

}  // namespace kavlo::recognition
