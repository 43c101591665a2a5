/*
 * Keeps a sliding window of hits in three structures that add and dropBefore must change together:
 * per-track block lists, one arrival queue of track slots and groups, and a queue of minima. An
 * arriving hit goes to its track's tail and the back of the queue; the queue's front tells which
 * track gives up its head. Emptied slots and blocks go to free lists for later adds.
 */
#include "recognition/fingerprint/triplet_window.h"

#include <algorithm>

namespace kavlo::recognition {

uint32_t TripletWindow::Track::largestGroup() const {
  uint32_t most = 0;
  for (int g = 0; g < groupsUsed; ++g) most = std::max(most, groupHits[size_t(g)]);
  for (const auto& [group, hits] : moreGroups) most = std::max(most, hits);
  return most;
}

void TripletWindow::Track::countGroup(uint32_t group, int change) {
  for (int g = 0; g < groupsUsed; ++g) {
    if (groupIds[size_t(g)] != group) continue;
    // A change of -1 wraps to the largest uint32_t, and the modular addition then subtracts one.
    groupHits[size_t(g)] += uint32_t(change);
    if (groupHits[size_t(g)] == 0) {
      --groupsUsed;
      // The last entry fills the gap, which keeps the used entries contiguous; their order carries
      // no meaning.
      groupIds[size_t(g)] = groupIds[size_t(groupsUsed)];
      groupHits[size_t(g)] = groupHits[size_t(groupsUsed)];
    }
    return;
  }
  for (auto it = moreGroups.begin(); it != moreGroups.end(); ++it) {
    if (it->first != group) continue;
    it->second += uint32_t(change);
    if (it->second == 0) {
      *it = moreGroups.back();
      moreGroups.pop_back();
    }
    return;
  }
  if (change <= 0) return;
  if (groupsUsed < kGroups) {
    groupIds[size_t(groupsUsed)] = uint8_t(group);
    groupHits[size_t(groupsUsed)] = uint32_t(change);
    ++groupsUsed;
  } else {
    moreGroups.emplace_back(group, uint32_t(change));
  }
}

uint32_t TripletWindow::takeBlock() {
  if (!freeBlocks_.empty()) {
    const uint32_t b = freeBlocks_.back();
    freeBlocks_.pop_back();
    return b;
  }
  blocks_.push_back(std::make_unique<Block>());
  return uint32_t(blocks_.size() - 1);
}

void TripletWindow::add(const Hit& hit, uint32_t group) {
  if (hit.track >= slotOf_.size()) slotOf_.resize(size_t(hit.track) + 1, kNoSlot);
  uint32_t& slot = slotOf_[hit.track];
  if (slot == kNoSlot) {
    if (freeSlots_.empty()) {
      slot = uint32_t(tracks_.size());
      tracks_.emplace_back();
    } else {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
    }
    tracks_[slot].track = hit.track;
  }
  Track& t = tracks_[slot];
  const uint32_t at = t.head + t.count;
  // A multiple of 16 means that the track has no block yet or its last one is full: head 5 and
  // count 11 give 16, so the hit opens a new block at place 0.
  if (at % kBlockHits == 0) {
    const uint32_t b = takeBlock();
    t.blocks.push_back(b);
    t.tail = blocks_[b]->data();
  }
  t.tail[at % kBlockHits] = Stored{hit.queryFrame, hit.referenceFrame, hit.logOffset, hit.speed};
  ++t.count;
  t.countGroup(group & 0xff, 1);
  ++version_;
  const uint64_t seq = firstSeq_ + order_.size();
  order_.push_back(slot | ((group & 0xff) << kSlotBits));
  while (!minima_.empty() && minima_.back().frame >= hit.queryFrame) minima_.pop_back();
  // Later hits with larger frames stay behind this one, as they may become the minimum once it
  // leaves: frames 5, 7, 6 leave 5 and 6 here.
  minima_.push_back(Minimum{hit.queryFrame, seq});
}

void TripletWindow::dropBefore(double frame) {
  while (!order_.empty()) {
    const uint32_t held = order_.front();
    const uint32_t slot = held & ((1u << kSlotBits) - 1);
    const uint32_t group = held >> kSlotBits;
    Track& t = tracks_[slot];
    if (!(oldestOf(t).queryFrame < frame)) break;
    order_.pop_front();
    ++version_;
    // The front minimum goes only if it belongs to the departing hit; otherwise that hit was
    // already displaced by a later one with an equal or smaller frame.
    if (!minima_.empty() && minima_.front().seq == firstSeq_) minima_.pop_front();
    ++firstSeq_;
    // A track's oldest hit is the oldest of all held when its turn comes.
    ++t.head;
    --t.count;
    t.countGroup(group, -1);
    if (t.count == 0) {
      freeBlocks_.insert(freeBlocks_.end(), t.blocks.begin(), t.blocks.end());
      t.blocks.clear();
      t.head = 0;
      t.tail = nullptr;
      t.groupsUsed = 0;
      t.moreGroups.clear();
      // The slot will be reused by another track, so this track must stop pointing to it.
      slotOf_[t.track] = kNoSlot;
      freeSlots_.push_back(slot);
    } else if (t.head == kBlockHits) {
      freeBlocks_.push_back(t.blocks.front());
      // Dropping 16 places from the front while head returns to 0 leaves head + count unchanged
      // modulo 16, so tail stays right for the next add.
      t.blocks.erase(t.blocks.begin());
      t.head = 0;
    }
  }
}

}  // namespace kavlo::recognition
