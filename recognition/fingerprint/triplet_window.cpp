#include "recognition/fingerprint/triplet_window.h"

#include <algorithm>

namespace kavlo::recognition {

uint32_t TripletWindow::Track::largestGroup() const {
  uint32_t most = 0;
  for (const auto& [group, count] : groups) most = std::max(most, count);
  return most;
}

void TripletWindow::add(const Hit& hit, uint32_t group) {
  // Tracks are numbered densely by the index (positions), so a table finds their slots.
  if (hit.track >= slotOf_.size()) slotOf_.resize(size_t(hit.track) + 1, kNoSlot);
  uint32_t& slot = slotOf_[hit.track];
  if (slot == kNoSlot) {
    if (free_.empty()) {
      slot = uint32_t(tracks_.size());
      tracks_.emplace_back();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    tracks_[slot].track = hit.track;
  }
  Track& t = tracks_[slot];
  t.hits.push_back(hit);
  auto g = std::find_if(t.groups.begin(), t.groups.end(),
                        [group](const auto& entry) { return entry.first == group; });
  if (g == t.groups.end()) {
    t.groups.emplace_back(group, 1);
  } else {
    ++g->second;
  }
  ++version_;
  const uint64_t seq = firstSeq_ + order_.size();
  order_.push_back(Held{slot, group, hit.queryFrame});
  while (!minima_.empty() && minima_.back().frame >= hit.queryFrame) minima_.pop_back();
  minima_.push_back(Minimum{hit.queryFrame, seq});
}

void TripletWindow::dropBefore(double frame) {
  while (!order_.empty() && order_.front().queryFrame < frame) {
    const Held held = order_.front();
    order_.pop_front();
    ++version_;
    if (!minima_.empty() && minima_.front().seq == firstSeq_) minima_.pop_front();
    ++firstSeq_;
    Track& t = tracks_[held.slot];
    // A track's oldest hit is the oldest of all held when its turn comes.
    ++t.head;
    auto g = std::find_if(t.groups.begin(), t.groups.end(),
                          [&](const auto& entry) { return entry.first == held.group; });
    if (g != t.groups.end() && --g->second == 0) {
      *g = t.groups.back();
      t.groups.pop_back();
    }
    if (t.head == t.hits.size()) {
      t.hits.clear();
      t.head = 0;
      t.groups.clear();
      slotOf_[t.track] = kNoSlot;
      free_.push_back(held.slot);
    } else if (t.head >= 64 && 2 * t.head >= t.hits.size()) {
      t.hits.erase(t.hits.begin(), t.hits.begin() + std::ptrdiff_t(t.head));
      t.head = 0;
    }
  }
}

}  // namespace kavlo::recognition
