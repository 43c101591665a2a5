/*
 * Hands decoded pictures from a decode worker to the player through a bounded queue guarded by one
 * mutex. The worker takes a seek command, waits for room and pushes pictures, while the player
 * pops those that are due. Each seek raises a generation number, and pushes or end marks that
 * carry an older one are dropped, so pictures from before a seek cannot reach the queue after it.
 * The first pictures after a seek target are also kept as the head, which lets a later seek to the
 * same target refill the queue without waiting for the decoder.
 */
#include "output/platform/ffmpeg/decode_channel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavlo::output::ffmpeg {
namespace {

// Stands for "no time" in this class. Comparisons with NaN are false, so test such values with
// isfinite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

DecodeChannel::DecodeChannel(QueueLimits limits,
                             std::shared_ptr<std::atomic<uint64_t>> pictureSerials)
    : limits_(limits),
      pictureSerials_(std::move(pictureSerials)),
      forwardSeconds_(limits.forwardSeconds),
      loopStart_(kNaN),
      loopEnd_(kNaN) {
  // A new item starts at time 0: the worker's first command.
  pendingSeek_ = SeekCommand{0, 0, kNaN};
}

void DecodeChannel::setForwardSeconds(double seconds) {
  std::lock_guard lock(mutex_);
  // An unusable request falls back to the limit and a larger one is capped: with a limit of 1.5,
  // both 0 and 2 give 1.5. The worker is woken because a longer look-ahead may have made room.
  if (!std::isfinite(seconds) || seconds <= 0) seconds = limits_.forwardSeconds;
  forwardSeconds_ = std::min(seconds, limits_.forwardSeconds);
  wake_.notify_all();
}

bool DecodeChannel::seek(double target) {
  std::lock_guard lock(mutex_);
  ++generation_;
  generationTarget_ = target;
  frames_.clear();
  bytes_ = 0;
  endOfStream_ = false;
  // An empty head does not count as ready, even for the same target: there would be no last frame
  // to resume after.
  const bool headReady =
      headValid_ && std::fabs(headTarget_ - target) < kTimeEpsilon && !head_.empty();
  if (headReady) {
    const bool loops = std::isfinite(loopStart_) && std::fabs(target - loopStart_) < kTimeEpsilon;
    // For a loop from 10 to 12 and a head reaching 12.5 at 25 frames per second, frames 10 to
    // 11.96 are queued and the worker resumes after 11.96. The first frame is queued whatever its
    // time, so frames_.back() below is valid.
    for (const DecodedFrame& held : head_) {
      // A head longer than the looped segment (decoded ahead for another use): nothing past the
      // segment's end is queued; the worker takes over from the last frame queued.
      if (loops && !frames_.empty() && held.ptsSeconds >= loopEnd_ - kTimeEpsilon) break;
      // The copy gets a serial of its own, so a replayed picture counts as a new one, while the
      // held frame stays unchanged for the next loop.
      auto again = std::make_shared<VideoFrame>(*held.frame);
      again->serial = pictureSerials_->fetch_add(1) + 1;
      DecodedFrame queued = held;
      queued.frame = std::move(again);
      bytes_ += queued.bytes;
      frames_.push_back(std::move(queued));
    }
    pendingSeek_ = SeekCommand{generation_, target, frames_.back().ptsSeconds};
    headReuses_.fetch_add(1);
  } else {
    // The head now belongs to the new target and starts empty; push fills it as the worker
    // delivers frames.
    headTarget_ = target;
    headValid_ = true;
    head_.clear();
    headBytes_ = 0;
    pendingSeek_ = SeekCommand{generation_, target, kNaN};
  }
  wake_.notify_all();
  return headReady;
}

std::optional<DecodedFrame> DecodeChannel::popIfDue(double itemTime, bool takeAny) {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  // The tolerance absorbs rounding: a frame at 2.0 is already due at item time 1.9999995.
  if (!takeAny && !(frames_.front().ptsSeconds <= itemTime + 1e-6)) return std::nullopt;
  DecodedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame.bytes;
  // Taking a frame may have made the room that the worker is waiting for in waitForRoom.
  wake_.notify_all();
  return frame;
}

bool DecodeChannel::hasFailed() const {
  std::lock_guard lock(mutex_);
  return state_ == SourceState::kFailed;
}

ChannelSnapshot DecodeChannel::snapshot() const {
  std::lock_guard lock(mutex_);
  ChannelSnapshot snap;
  snap.state = state_;
  snap.queueEmpty = frames_.empty();
  snap.endOfStream = endOfStream_;
  snap.endSeconds = endSeconds_;
  snap.queuedFrames = frames_.size();
  snap.queuedBytes = bytes_;
  snap.headFrames = head_.size();
  return snap;
}

void DecodeChannel::requestStop() {
  std::lock_guard lock(mutex_);
  // Nothing here clears the flag again, so a stopped channel stays stopped. The head is kept and
  // can still be read through head().
  stop_ = true;
  // Nobody takes these any more: their memory goes now, not when the worker gets to its end.
  frames_.clear();
  bytes_ = 0;
  wake_.notify_all();
}

bool DecodeChannel::hasHeadFor(double target) const {
  std::lock_guard lock(mutex_);
  return headValid_ && std::fabs(headTarget_ - target) < kTimeEpsilon && !head_.empty();
}

void DecodeChannel::seedHead(double target, std::vector<DecodedFrame> frames) {
  std::lock_guard lock(mutex_);
  headTarget_ = target;
  headValid_ = true;
  head_ = std::move(frames);
  // The byte total is recounted because headAcceptsLocked adds to it when later frames are
  // offered. The limits are not applied to the seeded frames themselves.
  headBytes_ = 0;
  for (const DecodedFrame& frame : head_) headBytes_ += frame.bytes;
}

std::vector<DecodedFrame> DecodeChannel::head(double* target) const {
  std::lock_guard lock(mutex_);
  *target = headTarget_;
  return headValid_ ? head_ : std::vector<DecodedFrame>{};
}

std::optional<DecodedFrame> DecodeChannel::headStart(double target) const {
  std::lock_guard lock(mutex_);
  if (!headValid_ || std::fabs(headTarget_ - target) >= kTimeEpsilon || head_.empty()) {
    return std::nullopt;
  }
  DecodedFrame start = head_.front();
  // Handed out as a copy with a fresh serial; neither the head nor the queue changes.
  auto again = std::make_shared<VideoFrame>(*start.frame);
  again->serial = pictureSerials_->fetch_add(1) + 1;
  start.frame = std::move(again);
  return start;
}

void DecodeChannel::setLoop(double start, double end) {
  std::lock_guard lock(mutex_);
  // Both ends are set or both are NaN, so checking loopStart_ alone is enough elsewhere. Set the
  // loop before seeking to its start, since seek uses it to trim the head.
  const bool valid = std::isfinite(start) && std::isfinite(end) && end > start;
  loopStart_ = valid ? start : kNaN;
  loopEnd_ = valid ? end : kNaN;
}

double DecodeChannel::loopEndFor(uint64_t generation) const {
  std::lock_guard lock(mutex_);
  // The end applies only while the current generation was started at the loop start; a seek
  // elsewhere, or a stale generation, gets NaN.
  const bool playsLoop = generation == generation_ && std::isfinite(loopStart_) &&
                         std::fabs(generationTarget_ - loopStart_) < kTimeEpsilon;
  return playsLoop ? loopEnd_ : kNaN;
}

double DecodeChannel::headEndFor(double target) const {
  std::lock_guard lock(mutex_);
  if (!headValid_ || std::fabs(headTarget_ - target) >= kTimeEpsilon || head_.empty()) {
    return kNaN;
  }
  return head_.back().ptsSeconds;
}

// Extends the head without queueing anything. False means the frame was not kept: the head has
// moved to another target, is full, or already reaches this time.
bool DecodeChannel::pushHead(double target, const std::shared_ptr<VideoFrame>& picture,
                             double ptsSeconds, double durationSeconds, size_t bytes) {
  DecodedFrame frame = stamp(picture, ptsSeconds, durationSeconds, bytes);
  std::lock_guard lock(mutex_);
  if (!headValid_ || std::fabs(headTarget_ - target) >= kTimeEpsilon) return false;
  if (!headAcceptsLocked(frame, target)) return false;
  headBytes_ += frame.bytes;
  head_.push_back(std::move(frame));
  return true;
}

void DecodeChannel::markOpen() {
  std::lock_guard lock(mutex_);
  state_ = SourceState::kOpen;
}

void DecodeChannel::markFailed(std::string description) {
  std::lock_guard lock(mutex_);
  state_ = SourceState::kFailed;
  failure_ = std::move(description);
}

std::string DecodeChannel::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool DecodeChannel::stopRequested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

std::optional<SeekCommand> DecodeChannel::takeSeek() {
  std::lock_guard lock(mutex_);
  std::optional<SeekCommand> command;
  // Swapping with an empty optional takes the command and clears it in one step. A newer seek
  // overwrites an untaken one, so the worker sees just the latest.
  command.swap(pendingSeek_);
  return command;
}

bool DecodeChannel::hasRoomLocked() const {
  // Below two frames there is room whatever the limits say, so pictures larger than maxBytes
  // cannot stall playback. After that the count, the bytes and the time span each can close the
  // queue: with 2 seconds ahead, frames from 4.0 to 5.9 leave room, 4.0 to 6.0 do not.
  if (frames_.size() < 2) return true;
  if (frames_.size() >= limits_.maxFrames || bytes_ >= limits_.maxBytes) return false;
  return frames_.back().ptsSeconds - frames_.front().ptsSeconds < forwardSeconds_;
}

bool DecodeChannel::waitForRoom() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stop_ || pendingSeek_.has_value() || hasRoomLocked(); });
  // False means stop or a new seek, so the caller has to check which. A seek can still arrive
  // after true is returned, which is why push compares generations again.
  return !stop_ && !pendingSeek_.has_value();
}

void DecodeChannel::waitForCommand() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return stop_ || pendingSeek_.has_value(); });
}

bool DecodeChannel::headAcceptsLocked(const DecodedFrame& frame, double target) const {
  if (!headValid_ || std::fabs(headTarget_ - target) >= kTimeEpsilon) return false;
  if (head_.size() >= limits_.headMaxFrames) return false;
  // The caps hold for the first frame as well: one larger than headMaxBytes leaves the head empty,
  // and seeks to this target then go to the decoder.
  if (headBytes_ + frame.bytes > limits_.headMaxBytes) return false;
  if (head_.empty()) return true;
  // Only the frames right after the target, contiguous, are the loop head.
  return frame.ptsSeconds > head_.back().ptsSeconds + kTimeEpsilon &&
         frame.ptsSeconds - head_.front().ptsSeconds < limits_.headMaxSeconds;
}

DecodedFrame DecodeChannel::stamp(std::shared_ptr<VideoFrame> picture, double ptsSeconds,
                                  double durationSeconds, size_t bytes) const {
  picture->ptsSeconds = ptsSeconds;
  picture->serial = pictureSerials_->fetch_add(1) + 1;
  return DecodedFrame{std::move(picture), ptsSeconds, durationSeconds, bytes};
}

void DecodeChannel::push(uint64_t generation, std::shared_ptr<VideoFrame> picture,
                         double ptsSeconds, double durationSeconds, size_t bytes) {
  // Stamped before the lock is taken, so a picture dropped as stale still uses up a serial;
  // serials can have gaps.
  DecodedFrame frame = stamp(std::move(picture), ptsSeconds, durationSeconds, bytes);
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  // The head and the queue share this picture, so its bytes are counted in both totals.
  if (headAcceptsLocked(frame, generationTarget_)) {
    head_.push_back(frame);
    headBytes_ += frame.bytes;
  }
  bytes_ += frame.bytes;
  frames_.push_back(std::move(frame));
}

void DecodeChannel::markEnd(uint64_t generation, double endSeconds) {
  std::lock_guard lock(mutex_);
  // A late end mark from before a seek would otherwise make the new position look finished.
  if (generation != generation_) return;
  endOfStream_ = true;
  endSeconds_ = endSeconds;
}

}  // namespace kavlo::output::ffmpeg
