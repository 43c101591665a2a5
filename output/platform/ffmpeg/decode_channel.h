// What passes between a player item's decode worker and the main thread: the bounded queue of
// decoded frames ahead of the media clock, the pending seek, the loop head, and the worker's state.
//
// The worker pushes frames for the newest seek generation only; a seek from the main thread starts
// a new generation and drops everything queued for the old one. The queue is bounded three ways:
// by the media time it spans (the item's forward buffer, 2 s at most), by memory and by count.
//
// Loop head: the first frames decoded after a seek are kept aside. A later seek to the same
// target (what a looping deck does at every seam) queues them again at once, so the start frame
// is shown at the next refresh, while the worker continues decoding right after them.
//
// Loop segment: when the owner loops [start, end), the worker queues nothing at or past the end
// of the segment. Once it gets there it seeks back and decodes the run-up to the loop head during
// the segment's tail, keeping the frames after the head that it had to decode aside, so that the
// seek at the seam continues from where it stands without seeking or decoding anything again.
//
// Thread-safe: one mutex guards everything below it; the main thread never waits on the worker
// (it holds the lock only to look at or move a few queue entries).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output/platform/video_frame.h"

namespace kavlo::output::ffmpeg {

// Frames whose presentation times differ by less than this are the same instant.
inline constexpr double kTimeEpsilon = 0.0005;

struct DecodedFrame {
  std::shared_ptr<const VideoFrame> frame;
  double ptsSeconds = 0;
  double durationSeconds = 0;
  size_t bytes = 0;
};

struct QueueLimits {
  double forwardSeconds = 2.0;  // media time held ahead, at most
  // 13 pictures at 1920x1080: 0.4 s at 30 fps, far more than a picture's decoding varies by.
  size_t maxBytes = size_t{40} << 20;
  size_t maxFrames = 120;
  // Loop head kept decoded. It bridges only the seam (the next lap's run-up is decoded during
  // the segment's tail) and a kept head's fresh start: 7 pictures at 1920x1080.
  size_t headMaxFrames = 12;
  size_t headMaxBytes = size_t{24} << 20;
  double headMaxSeconds = 0.5;
};

struct SeekCommand {
  uint64_t generation = 0;
  double target = 0;
  // Frames up to this time are already queued from the loop head; NaN when nothing is.
  double resumeAfter = 0;
};

enum class SourceState { kOpening, kOpen, kFailed };

struct ChannelSnapshot {
  SourceState state = SourceState::kOpening;
  bool queueEmpty = true;
  bool endOfStream = false;  // the worker decoded the last frame for the current generation
  double endSeconds = 0;     // end of the last frame when endOfStream
  size_t queuedFrames = 0;
  size_t queuedBytes = 0;
  size_t headFrames = 0;
};

class DecodeChannel {
 public:
  DecodeChannel(QueueLimits limits, std::shared_ptr<std::atomic<uint64_t>> pictureSerials);

  // ---- main thread ----
  // Upper bound of media time decoded ahead (seconds, clamped to the limits' forwardSeconds).
  void setForwardSeconds(double seconds);
  // Starts a new generation at target and drops every queued frame. When the loop head for
  // target is held it is queued again at once (with new picture serials) and true is returned.
  bool seek(double target);
  // Takes the oldest queued frame if it is due at itemTime (or whatever it is when takeAny).
  std::optional<DecodedFrame> popIfDue(double itemTime, bool takeAny);
  ChannelSnapshot snapshot() const;
  // Whether the worker (or the session, when the worker could not start) marked the media failed.
  bool hasFailed() const;
  // Asks the worker to end; it drops its decoder and demuxer soon after.
  void requestStop();
  // Whether a loop head for target is held.
  bool hasHeadFor(double target) const;
  // Holds frames (decoded for target by an earlier item of the same file) as the loop head, so
  // that the next seek to target is served from them.
  void seedHead(double target, std::vector<DecodedFrame> frames);
  // The loop head held now and its target (empty when none).
  std::vector<DecodedFrame> head(double* target) const;
  // The first frame of the loop head for target, as a new picture (a new serial); none when no
  // head for target is held.
  std::optional<DecodedFrame> headStart(double target) const;
  // The owner loops [start, end) from now on (end > start); NaN for both: no loop.
  void setLoop(double start, double end);

  // ---- decode worker ----
  void markOpen();
  void markFailed(std::string description);
  bool stopRequested() const;
  std::optional<SeekCommand> takeSeek();
  // Blocks until the queue has room, a seek is pending or a stop was requested; true for room.
  bool waitForRoom();
  // Blocks until a seek is pending or a stop was requested.
  void waitForCommand();
  // Queues a picture of generation (dropped when a newer seek came in meanwhile), stamping its
  // presentation time and a new picture serial.
  void push(uint64_t generation, std::shared_ptr<VideoFrame> picture, double ptsSeconds,
            double durationSeconds, size_t bytes);
  void markEnd(uint64_t generation, double endSeconds);
  // The end of the loop segment while generation plays it (its target is the loop start); NaN
  // when it plays no loop.
  double loopEndFor(uint64_t generation) const;
  // The last frame time of the loop head held for target; NaN when none is held.
  double headEndFor(double target) const;
  // Adds a frame decoded ahead for target's next lap to the loop head; false when the head for
  // target is not held or is full (the frame then stays with the worker).
  bool pushHead(double target, const std::shared_ptr<VideoFrame>& picture, double ptsSeconds,
                double durationSeconds, size_t bytes);
  void countEarlyDrop() { earlyDrops_.fetch_add(1); }
  void countDecoded() { decoded_.fetch_add(1); }
  void countLapStarted() { lapStarts_.fetch_add(1); }
  void countLapReady() { lapReadies_.fetch_add(1); }
  void countLapContinued() { lapContinues_.fetch_add(1); }
  void countRunUpApart() { runUpsApart_.fetch_add(1); }
  void countCopied() { copied_.fetch_add(1); }

  // ---- figures (any thread) ----
  int64_t earlyDrops() const { return earlyDrops_.load(); }
  int64_t headReuses() const { return headReuses_.load(); }
  // Pictures the decoder put out, shown or not.
  int64_t decodedFrames() const { return decoded_.load(); }
  // Laps whose run-up the worker began at the segment's end, ahead of the seam.
  int64_t lapStarts() const { return lapStarts_.load(); }
  // Of those, the laps whose run-up was complete (the head decoded, the decoder after it).
  int64_t lapReadies() const { return lapReadies_.load(); }
  // Seeks to the loop start that the worker answered by continuing where it stood.
  int64_t lapContinues() const { return lapContinues_.load(); }
  // Run-ups to exact seek targets decoded by a decoder of their own (more threads).
  int64_t runUpsApart() const { return runUpsApart_.load(); }
  // Pictures queued from an intra-coded copy (not counted as decoded).
  int64_t copiedFrames() const { return copied_.load(); }
  std::string failure() const;

 private:
  bool hasRoomLocked() const;
  bool headAcceptsLocked(const DecodedFrame& frame, double target) const;
  // A decoded picture as a frame: its presentation time and a new picture serial stamped.
  DecodedFrame stamp(std::shared_ptr<VideoFrame> picture, double ptsSeconds, double durationSeconds,
                     size_t bytes) const;

  const QueueLimits limits_;
  const std::shared_ptr<std::atomic<uint64_t>> pictureSerials_;
  std::atomic<int64_t> earlyDrops_{0};
  std::atomic<int64_t> headReuses_{0};
  std::atomic<int64_t> decoded_{0};
  std::atomic<int64_t> lapStarts_{0};
  std::atomic<int64_t> lapReadies_{0};
  std::atomic<int64_t> lapContinues_{0};
  std::atomic<int64_t> runUpsApart_{0};
  std::atomic<int64_t> copied_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // worker waits: room, seek or stop
  // Guarded by mutex_:
  double forwardSeconds_;
  SourceState state_ = SourceState::kOpening;
  std::string failure_;
  bool stop_ = false;
  uint64_t generation_ = 0;
  double generationTarget_ = 0;
  std::optional<SeekCommand> pendingSeek_;
  std::deque<DecodedFrame> frames_;
  size_t bytes_ = 0;
  bool endOfStream_ = false;
  double endSeconds_ = 0;
  double headTarget_ = 0;
  bool headValid_ = false;
  std::vector<DecodedFrame> head_;
  size_t headBytes_ = 0;
  double loopStart_;
  double loopEnd_;
};

}  // namespace kavlo::output::ffmpeg
