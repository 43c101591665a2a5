// Loop heads kept across player items: when a deck comes back to a clip it played before with
// the same loop start (a host switching between a few clips at their cue points), the new item
// shows its start frame at once instead of decoding from the keyframe before it again.
//
// A head is keyed by the file (path, size and modification time, so a replaced file is never
// shown from the cache) and its seek target. The cache holds a few heads within a memory budget
// and forgets the least recently used first. Main thread only.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "output/platform/ffmpeg/decode_channel.h"

namespace kavlo::output::ffmpeg {

// The cache key of the file at path as it is now; "" when the file cannot be looked at.
std::string fileIdentity(const std::string& path);

class LoopHeadCache {
 public:
  LoopHeadCache(size_t maxBytes, size_t maxHeads) : maxBytes_(maxBytes), maxHeads_(maxHeads) {}

  // Keeps the head decoded from file at target (replacing one kept for the same place).
  void put(const std::string& file, double target, std::vector<DecodedFrame> frames);
  // The head kept for file at target; empty when there is none.
  std::vector<DecodedFrame> find(const std::string& file, double target);
  size_t bytes() const { return bytes_; }
  size_t heads() const { return entries_.size(); }

 private:
  struct Entry {
    std::string file;
    double target = 0;
    std::vector<DecodedFrame> frames;
    size_t bytes = 0;
  };
  std::list<Entry>::iterator locate(const std::string& file, double target);
  void erase(std::list<Entry>::iterator it);

  const size_t maxBytes_;
  const size_t maxHeads_;
  std::list<Entry> entries_;  // most recently used first
  size_t bytes_ = 0;
};

}  // namespace kavlo::output::ffmpeg
