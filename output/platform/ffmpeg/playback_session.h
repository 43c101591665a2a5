// One player item while it is attached to a player: its decode worker (started here, on the
// backend's worker threads), its media clock, and the choice of the frame on screen.
//
// The frame on screen is the newest decoded frame whose presentation time has come. A frame that
// reached its display time and was replaced by a later frame before the compositor ever got it
// is a frame dropped late (one replaced by a seek is not); frames decoded and discarded before a
// seek target are dropped early (separate figure).
// Dropped-late counting starts with the first frame the compositor takes: before that nothing is
// being shown, and the count is unknown.
//
// Loop heads: the session hands its loop head to the backend's LoopHeadCache when it ends, and
// a seek finds one kept there by an earlier item of the same file.
//
// Loop seams: when the owner loops a segment [start, end) (its periodic observer seeks back to
// the start once the time reaches the end), a refresh whose display time is at or past the end
// already gets the loop head's start frame, so no frame past the segment is ever shown; the
// owner's seek then finds that frame on screen and carries on after it. The clock, the reported
// times and the seek itself are as without the loop: only the picture is chosen ahead. Frames
// past the end are not decoded for the screen at all (the worker decodes the next lap's run-up
// instead), so neither counts them: waiting at the end for the seek is no stall, and a frame at
// or past the end that gives way to the seam is no dropped frame.
//
// The first picture after a seek: the clock is held until the compositor takes it and released
// at that refresh's display time, so the seek's target is the time shown when its picture first
// appears (released at the seek itself, a clip above half the refresh rate could have its start
// picture replaced before any refresh showed it). With no refresh asking for a picture within
// kFirstTakeWait of the seek, the clock runs once the picture is there, as it would for a clip
// nobody draws.
//
// Stalls: while the clock runs, when the frame after the one on screen is due and the queue is
// empty (and the stream has not ended), the clock is held and a stall is reported; it runs again
// as soon as a frame arrives. After a seek the clock is held until its first frame is decoded.
//
// Main thread only, except that the worker runs on its own thread behind the DecodeChannel.
// Never blocks: the worker is stopped asynchronously when the session ends and joined by the
// backend's thread pool.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "output/platform/ffmpeg/decode_channel.h"
#include "output/platform/ffmpeg/decode_worker.h"
#include "output/platform/ffmpeg/loop_head_cache.h"
#include "output/platform/ffmpeg/media_clock.h"
#include "output/platform/ffmpeg/worker_threads.h"

namespace kavlo::output::ffmpeg {

struct RefreshResult {
  bool stallBegan = false;  // a frame became due that is not decoded
  bool atEnd = false;       // the clock reached the end of the item's last frame
};

struct SessionFigures {
  int64_t framesShown = 0;   // distinct frames handed to the compositor
  int64_t droppedLate = 0;   // reached their display time, never handed to the compositor
  int64_t droppedEarly = 0;  // decoded before a seek target, discarded
  int64_t stalls = 0;
  int64_t headReuses = 0;     // seeks served from the loop head
  int64_t decodedFrames = 0;  // pictures the decoder put out, shown or not
  int64_t lapStarts = 0;      // next laps whose run-up began at the segment's end
  int64_t lapReadies = 0;     // ... and was complete
  int64_t lapContinues = 0;   // loop seeks the worker answered without seeking
  int64_t copiedFrames = 0;   // pictures queued from an intra-coded copy
  size_t queuedFrames = 0;
  size_t queuedBytes = 0;
  bool decodedToEnd = false;
};

class PlaybackSession {
 public:
  // How long after a seek the clock waits for the compositor to take the first picture.
  static constexpr double kFirstTakeWait = 0.1;

  // heads (may be null) keeps loop heads across items; file is the media's fileIdentity.
  // openedAhead: the provider hands over media a prepared asset has already opened, so the
  // session counts as open from the start (the worker still marks it failed if it cannot play).
  PlaybackSession(WorkerThreads& threads, SourceProvider provider, QueueLimits limits,
                  DecoderSettings settings, std::shared_ptr<std::atomic<uint64_t>> serials,
                  LoopHeadCache* heads, std::string file, double rate, double hostNow,
                  bool openedAhead = false);
  ~PlaybackSession();
  PlaybackSession(const PlaybackSession&) = delete;
  PlaybackSession& operator=(const PlaybackSession&) = delete;

  // Brings the clock up to date with what the worker delivered by hostNow: releases a hold once
  // frames are there, notes the end of the item, detects a stall.
  RefreshResult refresh(double hostNow);

  bool isOpen() const { return open_; }
  // Whether the item cannot play: its media did not open, has no video that decodes, its decoder
  // did not open, or its worker could not start.
  bool hasFailed() const { return channel_->hasFailed(); }
  // Item time at hostTime; NaN until the media is open.
  double itemTimeForHost(double hostTime) const;
  double rate() const { return clock_.rate(); }
  void setRate(double rate, double hostNow) { clock_.setRate(rate, hostNow); }
  void seek(double target, double hostNow);
  // The owner loops [start, end) by seeking back to start at the end (above); NaN: no loop.
  void setLoop(double start, double end);
  void setForwardBufferSeconds(double seconds) { channel_->setForwardSeconds(seconds); }
  // Pictures decoded ahead for target (by a prepared asset), the first at or after it: the next
  // seek to target is served from them, unless a loop head for target is held already.
  void offerHead(double target, std::vector<DecodedFrame> frames);

  // The frame to show at displayHostTime (which the compositor then takes: marked shown); null
  // when nothing has been decoded yet. The first one after a seek starts the clock (above).
  std::shared_ptr<const VideoFrame> takeFrameForDisplay(double displayHostTime);
  // The frame due at itemTime without taking it for the screen (the frame probe); null if none.
  const DecodedFrame* frameDueAt(double itemTime);

  // Frames dropped late so far; -1 while unknown (the compositor has taken no frame yet).
  int64_t droppedVideoFrames() const { return countingDrops_ ? droppedLate_ : -1; }
  SessionFigures figures() const;

 private:
  void advance(double itemTime);
  // Whether itemTime is at or past the end of the loop the session plays (its last seek went to
  // the loop start).
  bool pastLoopEnd(double itemTime) const;

  std::shared_ptr<DecodeChannel> channel_;
  LoopHeadCache* heads_;
  const std::string file_;
  MediaClock clock_;
  bool open_ = false;
  std::optional<DecodedFrame> current_;
  bool currentShown_ = false;
  bool landingPending_ = true;  // the next frame queued is the first of a seek: shown at once
  bool waitingForSeek_ = true;  // the clock is held until the seek's first frame is decoded
  bool countingDrops_ = false;
  // The seek's first picture has not been taken for the screen yet: the clock waits for it.
  bool releaseAtFirstTake_ = true;
  double seekHost_;  // host time of the last seek (or of the start)
  // The latest display time the compositor asked for a frame for.
  double lastAskHost_ = -std::numeric_limits<double>::infinity();
  double seekTarget_ = 0;  // an item starts at time 0
  double loopStart_;
  double loopEnd_;
  // The loop head's start frame, shown ahead of the seam's seek, and whether it was shown.
  std::optional<DecodedFrame> loopStartFrame_;
  bool loopStartShown_ = false;
  int64_t framesShown_ = 0;
  int64_t droppedLate_ = 0;
  int64_t stalls_ = 0;
};

}  // namespace kavlo::output::ffmpeg
