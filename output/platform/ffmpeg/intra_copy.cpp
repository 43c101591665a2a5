/*
 * Holds the copied pictures in one ordered vector: the first complete_ of them form whole groups,
 * and the rest belong to the group still being made. The loader appends through add() and ends
 * with finishStream(), while decode workers take spans of shared pointers, which stay valid after
 * the copy drops its pictures. Once final_ is set it stays set and closes the copy to additions.
 * Bytes are counted here and in the shared total, so whatever removes pictures has to subtract
 * from both.
 */
#include "output/platform/ffmpeg/intra_copy.h"

#include <cmath>
#include <limits>

#include "output/platform/ffmpeg/decode_channel.h"

namespace kavlo::output::ffmpeg {

IntraCopy::IntraCopy(IntraCopyLimits limits, std::shared_ptr<std::atomic<size_t>> total)
    : limits_(limits), total_(std::move(total)) {}

IntraCopy::~IntraCopy() {
  release();
}

// The caller holds mutex_. index must not exceed the picture count, or resize() would append null
// pictures; complete_ never does.
void IntraCopy::dropFromLocked(size_t index) {
  size_t dropped = 0;
  for (size_t i = index; i < pictures_.size(); ++i) dropped += pictures_[i]->bytes();
  pictures_.resize(index);
  bytes_ -= dropped;
  if (total_ != nullptr) total_->fetch_sub(dropped);
}

bool IntraCopy::add(CopiedPicture picture) {
  std::lock_guard lock(mutex_);
  if (final_) return false;
  if (picture.jpeg == nullptr) {
    final_ = true;  // a picture that could not be copied: the copy ends before it
    return false;
  }
  // The keyframe closes the group before it even when it does not fit itself: with 30 pictures
  // held and none complete, a keyframe at 1.0 s sets complete_ to 30 and completeEnd_ to 1.0.
  if (picture.keyframe && !pictures_.empty() && complete_ < pictures_.size()) {
    complete_ = pictures_.size();
    completeEnd_ = picture.ptsSeconds;
  }
  const size_t size = picture.bytes();
  const bool fits = bytes_ + size <= limits_.maxBytes &&
                    (total_ == nullptr || total_->load() + size <= limits_.maxTotalBytes);
  if (!fits) {
    final_ = true;  // the pictures of the group not complete still serve starts before them
    return false;
  }
  bytes_ += size;
  if (total_ != nullptr) total_->fetch_add(size);
  pictures_.push_back(std::make_shared<const CopiedPicture>(std::move(picture)));
  return true;
}

void IntraCopy::finishStream() {
  std::lock_guard lock(mutex_);
  if (final_) return;
  complete_ = pictures_.size();
  // NaN says that no keyframe follows; spanFor() turns it into kCopyReachesTheEnd.
  completeEnd_ = std::numeric_limits<double>::quiet_NaN();
  streamEnded_ = true;
  final_ = true;
}

void IntraCopy::dropOpenGroup() {
  std::lock_guard lock(mutex_);
  if (!streamEnded_) dropFromLocked(complete_);
}

double IntraCopy::resumeAt() const {
  std::lock_guard lock(mutex_);
  return complete_ == 0 ? 0.0 : completeEnd_;
}

bool IntraCopy::final() const {
  std::lock_guard lock(mutex_);
  return final_;
}

CopySpan IntraCopy::spanFor(double target) const {
  CopySpan span;
  std::lock_guard lock(mutex_);
  const size_t count = pictures_.size();
  size_t first = 0;
  while (first < count && pictures_[first]->ptsSeconds < target - kTimeEpsilon) ++first;
  // A start on a keyframe needs no run-up; past the copy there is nothing to serve, and a start
  // after its last picture but before the next one is not in the copy either.
  if (first >= count || pictures_[first]->keyframe) return span;
  if (first == 0 && target < pictures_[0]->ptsSeconds - kTimeEpsilon) return span;
  size_t end = first + 1;
  while (end < count && !pictures_[end]->keyframe) ++end;
  // With keyframes at pictures 0 and 30, a start at picture 10 hands over at picture 30's time. If
  // the copy stopped just before that keyframe, completeEnd_ still knows the time.
  if (end < count) {
    span.handOverAt = pictures_[end]->ptsSeconds;
  } else if (end == complete_) {
    span.handOverAt = std::isfinite(completeEnd_) ? completeEnd_ : kCopyReachesTheEnd;
  } else {
    span.handOverAt = std::numeric_limits<double>::quiet_NaN();
  }
  span.pictures.assign(pictures_.begin() + static_cast<std::ptrdiff_t>(first),
                       pictures_.begin() + static_cast<std::ptrdiff_t>(end));
  return span;
}

void IntraCopy::release() {
  // Declared before the lock, so the pictures are freed after the mutex is unlocked.
  std::vector<std::shared_ptr<const CopiedPicture>> dropped;
  std::lock_guard lock(mutex_);
  final_ = true;
  if (total_ != nullptr) total_->fetch_sub(bytes_);
  // Zeroed so that a second release(), such as the destructor's, subtracts nothing more from the
  // total.
  bytes_ = 0;
  complete_ = 0;
  dropped.swap(pictures_);
}

size_t IntraCopy::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t IntraCopy::pictures() const {
  std::lock_guard lock(mutex_);
  return pictures_.size();
}

double IntraCopy::coveredSeconds() const {
  std::lock_guard lock(mutex_);
  if (pictures_.empty()) return 0;
  const CopiedPicture& last = *pictures_.back();
  return last.ptsSeconds + last.durationSeconds;
}

}  // namespace kavlo::output::ffmpeg
