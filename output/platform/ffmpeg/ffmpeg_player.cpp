/*
 * Drives the current item's session from the requested rate, seeks and the compositor's frame
 * requests. Play, pause, seek, frame requests and observer ticks first go through
 * refreshedSession(), which brings the session up to the host clock and applies the action at item
 * end. Observers are one-shot run loop calls that schedule their own successor, numbered so that a
 * rate change or seek can replace a pending one.
 */
#include "output/platform/ffmpeg/ffmpeg_player.h"

#include <algorithm>
#include <cmath>

namespace kavlo::output::ffmpeg {

// The compositor can hold this source longer than the player lives. A shared pointer back would
// form a cycle with source_, so it keeps a plain one that the player's destructor clears; after
// that it yields no frame.
class FfmpegPlayer::FrameSource : public VideoFrameSource {
 public:
  explicit FrameSource(FfmpegPlayer* owner) : owner_(owner) {}
  std::shared_ptr<const VideoFrame> frameForDisplay(double displayHostTime) override {
    return owner_ != nullptr ? owner_->frameForDisplay(displayHostTime) : nullptr;
  }
  void orphan() { owner_ = nullptr; }

 private:
  FfmpegPlayer* owner_;
};

FfmpegPlayer::FfmpegPlayer(std::shared_ptr<BackendContext> context)
    : context_(std::move(context)), source_(std::make_shared<FrameSource>(this)) {}

FfmpegPlayer::~FfmpegPlayer() {
  source_->orphan();
  // Others may still hold the item, so its session is ended here and not left to the item's
  // destructor.
  if (ourItem_) ourItem_->detach();
}

void FfmpegPlayer::replaceCurrentItem(std::shared_ptr<PlayerItem> item) {
  // Giving the current item again must not restart it: attach() would begin a new session at time
  // 0.
  if (item == item_) return;
  if (ourItem_) ourItem_->detach();
  item_ = std::move(item);
  // An item of another backend is still reported by currentItem(), but without ourItem_ there is
  // no session and nothing plays.
  ourItem_ = std::dynamic_pointer_cast<FfmpegPlayerItem>(item_);
  if (ourItem_) ourItem_->attach(rate_, now());
}

PlaybackSession* FfmpegPlayer::session() const {
  return ourItem_ ? ourItem_->session() : nullptr;
}

PlaybackSession* FfmpegPlayer::refreshedSession() {
  if (!ourItem_) return nullptr;
  const RefreshResult result = ourItem_->refresh();
  PlaybackSession* current = ourItem_->sessionIfAttached();
  // Clearing rate_ too makes rate() report the stop, and an item attached later starts paused.
  if (result.atEnd && action_ == ActionAtItemEnd::kPause && current != nullptr) {
    rate_ = 0;
    current->setRate(0, now());
  }
  return current;
}

void FfmpegPlayer::playImmediatelyAtRate(double rate) {
  // Negative and NaN rates become 0. Stored before the refresh, so when that reports the end under
  // the pause action, setRate gets the 0 it left.
  rate_ = std::max(0.0, rate);
  if (PlaybackSession* current = refreshedSession()) current->setRate(rate_, now());
  rescheduleObservers();
}

void FfmpegPlayer::pause() {
  rate_ = 0;
  if (PlaybackSession* current = refreshedSession()) current->setRate(0, now());
}

double FfmpegPlayer::rate() const {
  // rate_ itself is kept, so a replacement item starts at the requested rate.
  return ourItem_ && ourItem_->hasFailed() ? 0 : rate_;
}

double FfmpegPlayer::currentTime() const {
  PlaybackSession* current = session();
  return current != nullptr ? current->itemTimeForHost(now()) : kInvalidTime;
}

void FfmpegPlayer::seekToTime(double seconds, double, double) {
  if (!std::isfinite(seconds)) return;
  // Every seek is exact, which satisfies any tolerance.
  if (PlaybackSession* current = refreshedSession()) {
    // Both steps precede seek(), so that the asset's pictures for the target are with the session
    // when it seeks.
    context_->segmentStarts.note(ourItem_->fileIdentity(), seconds);
    ourItem_->offerPreparedFrames(seconds);
    current->seek(seconds, now());
  }
  rescheduleObservers();
}

void FfmpegPlayer::setLoopSegment(double startSeconds, double endSeconds) {
  // The player keeps no copy of the segment: it reaches only the session attached now and has to
  // be set again after an item change.
  if (PlaybackSession* current = ourItem_ ? ourItem_->sessionIfAttached() : nullptr) {
    current->setLoop(startSeconds, endSeconds);
  }
}

ObserverToken FfmpegPlayer::addPeriodicTimeObserver(double intervalSeconds,
                                                    std::function<void(double)> callback) {
  // Written as a negation to catch NaN as well; observerDelay() divides by the interval.
  if (!(intervalSeconds > 0)) intervalSeconds = 1.0 / 30;
  const ObserverToken token = context_->nextToken();
  observers_[token] = Observer{intervalSeconds, std::move(callback)};
  scheduleObserver(token);
  return token;
}

void FfmpegPlayer::removeTimeObserver(ObserverToken token) {
  // Erasing is enough: a call still pending finds no entry for its token and does nothing.
  observers_.erase(token);
}

std::shared_ptr<VideoFrameSource> FfmpegPlayer::videoFrameSource() {
  return source_;
}

double FfmpegPlayer::observerDelay(double intervalSeconds) const {
  PlaybackSession* current = ourItem_ ? ourItem_->sessionIfAttached() : nullptr;
  if (current == nullptr || rate_ <= 0) return intervalSeconds;
  const double t = current->itemTimeForHost(now());
  if (!std::isfinite(t)) return intervalSeconds;
  // Fire as the item time reaches the next multiple of the interval (a little after it, so
  // that the time reported is on or past it); a tick that lands just short counts as on it.
  const double next = (std::floor(t / intervalSeconds + 0.1) + 1) * intervalSeconds;
  const double delay = (next - t) / rate_ + 0.0005;
  // The floor keeps ticks from crowding the run loop. The ceiling makes slow playback check in at
  // least about once an interval: at rate 0.25 the 0.3 s to go would take 1.2 s, cut to 0.501.
  return std::clamp(delay, 0.002, intervalSeconds + 0.001);
}

void FfmpegPlayer::scheduleObserver(ObserverToken token) {
  auto it = observers_.find(token);
  if (it == observers_.end()) return;
  const uint64_t schedule = ++it->second.schedule;
  context_->runLoop.postAfter(observerDelay(it->second.intervalSeconds),
                              [weak = weak_from_this(), token, schedule] {
                                if (auto self = weak.lock()) self->fireObserver(token, schedule);
                              });
}

void FfmpegPlayer::rescheduleObservers() {
  for (const auto& entry : observers_) scheduleObserver(entry.first);
}

void FfmpegPlayer::fireObserver(ObserverToken token, uint64_t schedule) {
  auto it = observers_.find(token);
  if (it == observers_.end() || it->second.schedule != schedule) return;
  // The refresh may stop the player at the item's end, in which case this tick makes no callback.
  PlaybackSession* current = refreshedSession();
  if (rate() > 0 && current != nullptr) {
    // Copied because the callback may remove its own observer, which would destroy the function
    // while it runs.
    auto callback = it->second.callback;
    callback(currentTime());
  }
  // The callback may have removed the observer or, by seeking, scheduled it anew. If schedule went
  // from 7 to 8, this tick's 7 no longer matches and the newer call stands.
  it = observers_.find(token);
  if (it == observers_.end() || it->second.schedule != schedule) return;
  scheduleObserver(token);
}

std::shared_ptr<const VideoFrame> FfmpegPlayer::frameForDisplay(double displayHostTime) {
  // Frame requests thus notice the item's end and stalls even when no observer is set.
  PlaybackSession* current = refreshedSession();
  if (current == nullptr || !current->isOpen()) return nullptr;
  return current->takeFrameForDisplay(displayHostTime);
}

}  // namespace kavlo::output::ffmpeg
