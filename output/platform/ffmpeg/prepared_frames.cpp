#include "output/platform/ffmpeg/prepared_frames.h"

namespace kavlo::output::ffmpeg {

bool headHasRoom(const PreparedLimits& limits, const std::vector<DecodedFrame>& head,
                 const DecodedFrame& next, size_t bytesLeft) {
  if (head.size() >= limits.framesPerHead) return false;
  size_t bytes = next.bytes;
  for (const DecodedFrame& frame : head) bytes += frame.bytes;
  if (bytes > bytesLeft) return false;
  return head.empty() || next.ptsSeconds - head.front().ptsSeconds < limits.secondsPerHead;
}

bool PreparedFrames::servesLocked(const Head& head, double target) const {
  return !head.frames.empty() && target > head.target - kTimeEpsilon &&
         target < head.frames.back().ptsSeconds + kTimeEpsilon;
}

size_t PreparedFrames::bytesLeftLocked() const {
  if (released_ || heads_.size() >= limits_.maxHeads || bytes_ >= limits_.maxBytes) return 0;
  return limits_.maxBytes - bytes_;
}

bool PreparedFrames::wants(double target) const {
  std::lock_guard lock(mutex_);
  if (bytesLeftLocked() == 0) return false;
  for (const Head& head : heads_) {
    if (servesLocked(head, target)) return false;
  }
  return true;
}

void PreparedFrames::put(double target, std::vector<DecodedFrame> frames) {
  std::lock_guard lock(mutex_);
  const size_t left = bytesLeftLocked();
  Head head{target, {}};
  for (DecodedFrame& frame : frames) {
    if (!headHasRoom(limits_, head.frames, frame, left)) break;
    head.frames.push_back(std::move(frame));
  }
  if (head.frames.empty()) return;
  for (const DecodedFrame& frame : head.frames) bytes_ += frame.bytes;
  heads_.push_back(std::move(head));
}

std::vector<DecodedFrame> PreparedFrames::framesFor(double target) const {
  std::lock_guard lock(mutex_);
  for (const Head& head : heads_) {
    if (!servesLocked(head, target)) continue;
    std::vector<DecodedFrame> frames;
    for (const DecodedFrame& frame : head.frames) {
      if (frame.ptsSeconds > target - kTimeEpsilon) frames.push_back(frame);
    }
    return frames;
  }
  return {};
}

void PreparedFrames::release() {
  std::vector<Head> dropped;  // the pictures go back to their pool outside the lock
  std::lock_guard lock(mutex_);
  released_ = true;
  dropped.swap(heads_);
  bytes_ = 0;
}

size_t PreparedFrames::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t PreparedFrames::heads() const {
  std::lock_guard lock(mutex_);
  return heads_.size();
}

size_t PreparedFrames::bytesLeft() const {
  std::lock_guard lock(mutex_);
  return bytesLeftLocked();
}

}  // namespace kavlo::output::ffmpeg
