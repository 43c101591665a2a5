/*
 * Keeps runs of decoded frames, each tied to a target time, so that a later request for a time
 * within a run is answered from memory. boundFor() tells how much a new run may hold, put() checks
 * the limits again and stores what fits, and framesFor() copies out the frames from the wanted
 * time on. They share one list and its byte total under one mutex, which the Locked helpers expect
 * to be held already. After release() nothing more is accepted.
 */
#include "output/platform/ffmpeg/prepared_frames.h"

#include <algorithm>

namespace kavlo::output::ffmpeg {
namespace {

bool serves(const std::vector<DecodedFrame>& frames, double headTarget, double target) {
  return !frames.empty() && target > headTarget - kTimeEpsilon &&
         target < frames.back().ptsSeconds + kTimeEpsilon;
}

}  // namespace

bool headHasRoom(const HeadBound& bound, const std::vector<DecodedFrame>& head,
                 const DecodedFrame& next) {
  if (head.size() >= bound.frames) return false;
  size_t bytes = next.bytes;
  for (const DecodedFrame& frame : head) bytes += frame.bytes;
  if (bytes > bound.bytes) return false;
  // The first frame is exempt from the time limit, but not from the frame and byte limits above.
  return head.empty() || next.ptsSeconds - head.front().ptsSeconds < bound.seconds;
}

bool PreparedFrames::servedLocked(double target) const {
  return std::any_of(heads_.begin(), heads_.end(),
                     [target](const Head& h) { return serves(h.frames, h.target, target); });
}

size_t PreparedFrames::countLocked(HeadKind kind) const {
  return static_cast<size_t>(std::count_if(heads_.begin(), heads_.end(),
                                           [kind](const Head& h) { return h.kind == kind; }));
}

size_t PreparedFrames::roomLocked(HeadKind kind) const {
  size_t used = 0;
  for (const Head& head : heads_) {
    // A named head may push keyframe heads out, so their bytes count only against another keyframe
    // head. With a limit of 100, 30 named and 50 keyframe bytes leave 70 for a named head and 20
    // for a keyframe one.
    if (kind == HeadKind::kKeyframe || head.kind == HeadKind::kNamed) used += head.bytes;
  }
  return used >= limits_.maxBytes ? 0 : limits_.maxBytes - used;
}

// The lock is gone once this returns, so the answer can be outdated by the time the frames arrive;
// put() therefore decides anew.
HeadBound PreparedFrames::boundFor(double target, HeadKind kind) const {
  std::lock_guard lock(mutex_);
  if (released_ || servedLocked(target)) return {};
  if (kind == HeadKind::kKeyframe) {
    if (countLocked(kind) >= limits_.keyframeHeads) return {};
    return {limits_.framesPerKeyframeHead, limits_.secondsPerHead, roomLocked(kind)};
  }
  return {limits_.framesPerHead, limits_.secondsPerHead, roomLocked(kind)};
}

std::vector<PreparedFrames::Head>::iterator PreparedFrames::eraseLocked(
    std::vector<Head>::iterator it, std::vector<Head>& dropped) {
  bytes_ -= it->bytes;
  dropped.push_back(std::move(*it));
  return heads_.erase(it);
}

void PreparedFrames::put(double target, HeadKind kind, std::vector<DecodedFrame> frames) {
  std::vector<Head> dropped;  // their pictures go back to the pool outside the lock
  std::lock_guard lock(mutex_);
  if (released_ || frames.empty() || servedLocked(target)) return;
  if (kind == HeadKind::kKeyframe && countLocked(kind) >= limits_.keyframeHeads) return;
  if (kind == HeadKind::kNamed && countLocked(kind) >= limits_.namedHeads) {
    // The oldest named head after the start of the file gives way.
    auto oldest = std::find_if(heads_.begin(), heads_.end(), [](const Head& h) {
      return h.kind == HeadKind::kNamed && h.target > kTimeEpsilon;
    });
    if (oldest == heads_.end()) return;
    eraseLocked(oldest, dropped);
  }
  // Computed after the eviction above, so the bytes it freed count as room.
  const HeadBound bound{
      kind == HeadKind::kNamed ? limits_.framesPerHead : limits_.framesPerKeyframeHead,
      limits_.secondsPerHead, roomLocked(kind)};
  Head head{target, kind, {}, 0};
  for (DecodedFrame& frame : frames) {
    // Stops at the first frame that does not fit instead of skipping it, so the stored run has no
    // gap.
    if (!headHasRoom(bound, head.frames, frame)) break;
    head.bytes += frame.bytes;
    head.frames.push_back(std::move(frame));
  }
  if (head.frames.empty()) return;
  // Keyframe heads give way to a named one, the newest first.
  while (bytes_ + head.bytes > limits_.maxBytes) {
    auto last = std::find_if(heads_.rbegin(), heads_.rend(),
                             [](const Head& h) { return h.kind == HeadKind::kKeyframe; });
    if (last == heads_.rend()) return;
    // base() of a reverse iterator points one element further on, hence the step before
    // converting.
    eraseLocked(std::next(last).base(), dropped);
  }
  bytes_ += head.bytes;
  heads_.push_back(std::move(head));
}

std::vector<DecodedFrame> PreparedFrames::framesFor(double target) const {
  std::lock_guard lock(mutex_);
  for (const Head& head : heads_) {
    if (!serves(head.frames, head.target, target)) continue;
    std::vector<DecodedFrame> frames;
    for (const DecodedFrame& frame : head.frames) {
      if (frame.ptsSeconds > target - kTimeEpsilon) frames.push_back(frame);
    }
    return frames;
  }
  return {};
}

void PreparedFrames::release() {
  std::vector<Head> dropped;
  std::lock_guard lock(mutex_);
  released_ = true;
  dropped.swap(heads_);
  bytes_ = 0;
}

void PreparedFrames::dropKeyframeHeads() {
  std::vector<Head> dropped;
  std::lock_guard lock(mutex_);
  for (auto it = heads_.begin(); it != heads_.end();) {
    if (it->kind == HeadKind::kKeyframe) {
      it = eraseLocked(it, dropped);
    } else {
      ++it;
    }
  }
}

size_t PreparedFrames::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t PreparedFrames::heads() const {
  std::lock_guard lock(mutex_);
  return heads_.size();
}

}  // namespace kavlo::output::ffmpeg
