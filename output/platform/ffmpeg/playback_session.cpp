#include "output/platform/ffmpeg/playback_session.h"

#include <cmath>
#include <limits>

namespace kavlo::output::ffmpeg {

PlaybackSession::PlaybackSession(WorkerThreads& threads, SourceProvider provider,
                                 QueueLimits limits, DecoderSettings settings,
                                 std::shared_ptr<std::atomic<uint64_t>> serials,
                                 LoopHeadCache* heads, std::string file, double rate,
                                 double hostNow, bool openedAhead)
    : channel_(std::make_shared<DecodeChannel>(limits, std::move(serials))),
      heads_(heads),
      file_(std::move(file)),
      seekHost_(hostNow),
      loopStart_(std::numeric_limits<double>::quiet_NaN()),
      loopEnd_(std::numeric_limits<double>::quiet_NaN()) {
  clock_.jumpTo(0, hostNow);
  clock_.setRate(rate, hostNow);
  clock_.hold(hostNow);
  if (openedAhead) channel_->markOpen();
  const bool started = threads.start([channel = channel_, provider = std::move(provider),
                                      settings] { runDecodeWorker(channel, provider, settings); });
  if (!started) channel_->markFailed("The decoder's thread could not be started.");
}

PlaybackSession::~PlaybackSession() {
  channel_->requestStop();
  if (heads_ != nullptr) {
    double target = 0;
    std::vector<DecodedFrame> head = channel_->head(&target);
    heads_->put(file_, target, std::move(head));
  }
}

RefreshResult PlaybackSession::refresh(double hostNow) {
  RefreshResult result;
  ChannelSnapshot snap = channel_->snapshot();
  if (snap.state != SourceState::kOpen) return result;
  open_ = true;
  // A seek's hold ends with its first frame, which advance() may already have taken.
  const bool landed = waitingForSeek_ && !landingPending_;
  // After a seek the compositor's first take releases the clock (unless it takes none).
  const bool awaitingTake = waitingForSeek_ && releaseAtFirstTake_ &&
                            hostNow - std::max(seekHost_, lastAskHost_) < kFirstTakeWait;
  if (clock_.held() && !awaitingTake &&
      (!snap.queueEmpty || (snap.endOfStream && current_) || landed)) {
    clock_.release(hostNow);
    waitingForSeek_ = false;
  }
  // Frames whose time has come by now are on screen (or dropped) whoever asks next.
  advance(clock_.itemTime(hostNow));
  snap = channel_->snapshot();
  if (snap.endOfStream && snap.queueEmpty) {
    if (current_) clock_.setEnd(std::max(snap.endSeconds, current_->ptsSeconds));
    result.atEnd = clock_.rate() > 0 && clock_.itemTime(hostNow) >= clock_.end() - 1e-6;
    return result;
  }
  if (!clock_.held() && clock_.rate() > 0 && current_ && snap.queueEmpty) {
    const double nextDue = current_->ptsSeconds + current_->durationSeconds;
    // The frame after the segment's last is the loop start, which the seam's seek brings.
    if (clock_.itemTime(hostNow) > nextDue + 1e-6 && !pastLoopEnd(nextDue)) {
      clock_.hold(hostNow);
      ++stalls_;
      result.stallBegan = true;
    }
  }
  return result;
}

double PlaybackSession::itemTimeForHost(double hostTime) const {
  if (!open_) return std::numeric_limits<double>::quiet_NaN();
  return clock_.itemTime(hostTime);
}

void PlaybackSession::setLoop(double start, double end) {
  const bool valid = std::isfinite(start) && std::isfinite(end) && end > start;
  loopStart_ = valid ? start : std::numeric_limits<double>::quiet_NaN();
  loopEnd_ = valid ? end : std::numeric_limits<double>::quiet_NaN();
  loopStartFrame_.reset();
  loopStartShown_ = false;
  channel_->setLoop(loopStart_, loopEnd_);
}

bool PlaybackSession::pastLoopEnd(double itemTime) const {
  return std::isfinite(loopStart_) && std::fabs(seekTarget_ - loopStart_) < kTimeEpsilon &&
         itemTime >= loopEnd_ - kTimeEpsilon;
}

void PlaybackSession::seek(double target, double hostNow) {
  // The seam's seek finds the loop start already on screen: it stays there, the same picture.
  std::optional<DecodedFrame> onScreen;
  if (loopStartShown_ && std::fabs(target - loopStart_) < kTimeEpsilon) {
    onScreen = std::move(loopStartFrame_);
  }
  loopStartFrame_.reset();
  loopStartShown_ = false;
  seekTarget_ = target;
  clock_.jumpTo(target, hostNow);
  clock_.hold(hostNow);
  // The frame on screen gives way to the seek, not to lateness: not a dropped frame even if no
  // refresh got to show it (at a loop seam, the frame at the segment's end often is due only
  // for the instant before the seek).
  currentShown_ = true;
  landingPending_ = true;
  waitingForSeek_ = true;
  releaseAtFirstTake_ = true;
  seekHost_ = hostNow;
  if (heads_ != nullptr && !channel_->hasHeadFor(target)) {
    std::vector<DecodedFrame> kept = heads_->find(file_, target);
    if (!kept.empty()) channel_->seedHead(target, std::move(kept));
  }
  const bool fromHead = channel_->seek(target);
  if (onScreen && fromHead) {
    std::optional<DecodedFrame> first = channel_->popIfDue(0, true);
    if (first && std::fabs(first->ptsSeconds - onScreen->ptsSeconds) < kTimeEpsilon) {
      current_ = std::move(onScreen);
      landingPending_ = false;
      releaseAtFirstTake_ = false;  // taken before the seek: the clock runs on from here
    } else if (first) {
      current_ = std::move(first);
      currentShown_ = false;
      landingPending_ = false;
    }
  }
  // Served from the loop head, the frames are already there: the clock runs on at once.
  refresh(hostNow);
}

void PlaybackSession::offerHead(double target, std::vector<DecodedFrame> frames) {
  if (frames.empty() || channel_->hasHeadFor(target)) return;
  channel_->seedHead(target, std::move(frames));
}

void PlaybackSession::advance(double itemTime) {
  if (!std::isfinite(itemTime)) return;
  while (auto frame = channel_->popIfDue(itemTime, landingPending_)) {
    if (current_ && !currentShown_ && countingDrops_ && !pastLoopEnd(current_->ptsSeconds)) {
      ++droppedLate_;
    }
    current_ = std::move(frame);
    currentShown_ = false;
    landingPending_ = false;
  }
}

std::shared_ptr<const VideoFrame> PlaybackSession::takeFrameForDisplay(double displayHostTime) {
  lastAskHost_ = std::max(lastAskHost_, displayHostTime);
  if (releaseAtFirstTake_ && waitingForSeek_ && clock_.held()) {
    advance(clock_.itemTime(displayHostTime));
    if (current_ && !landingPending_) {
      // The seek's first picture goes on screen now: its time is the seek's target.
      clock_.release(displayHostTime);
      waitingForSeek_ = false;
    }
  }
  const double itemTime = itemTimeForHost(displayHostTime);
  advance(itemTime);
  if (std::isfinite(itemTime) && pastLoopEnd(itemTime)) {
    if (!loopStartFrame_) loopStartFrame_ = channel_->headStart(loopStart_);
    if (loopStartFrame_) {
      if (!loopStartShown_) ++framesShown_;
      loopStartShown_ = true;
      countingDrops_ = true;
      return loopStartFrame_->frame;
    }
  }
  if (!current_) return nullptr;
  if (!currentShown_) ++framesShown_;
  currentShown_ = true;
  countingDrops_ = true;
  releaseAtFirstTake_ = false;
  return current_->frame;
}

const DecodedFrame* PlaybackSession::frameDueAt(double itemTime) {
  advance(itemTime);
  return current_ ? &*current_ : nullptr;
}

SessionFigures PlaybackSession::figures() const {
  const ChannelSnapshot snap = channel_->snapshot();
  SessionFigures figures;
  figures.framesShown = framesShown_;
  figures.droppedLate = droppedLate_;
  figures.droppedEarly = channel_->earlyDrops();
  figures.stalls = stalls_;
  figures.headReuses = channel_->headReuses();
  figures.decodedFrames = channel_->decodedFrames();
  figures.lapStarts = channel_->lapStarts();
  figures.lapReadies = channel_->lapReadies();
  figures.lapContinues = channel_->lapContinues();
  figures.copiedFrames = channel_->copiedFrames();
  figures.queuedFrames = snap.queuedFrames;
  figures.queuedBytes = snap.queuedBytes;
  figures.decodedToEnd = snap.endOfStream;
  return figures;
}

}  // namespace kavlo::output::ffmpeg
