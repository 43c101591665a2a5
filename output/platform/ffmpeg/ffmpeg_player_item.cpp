/*
 * Turns a path or a prepared asset into a PlaybackSession for as long as a player holds the item.
 * attach() builds the session and opens an access-log entry, refresh() moves it along with the
 * host clock and posts stalls, and detach() saves the dropped-frame count and destroys it.
 * Outputs, observers, the log and the claim on the asset's source belong to the item and outlast
 * each session.
 */
#include "output/platform/ffmpeg/ffmpeg_player_item.h"

#include <algorithm>

#include "common/ffmpeg/library_setup.h"
#include "output/platform/ffmpeg/ffmpeg_video_output.h"

namespace kavlo::output::ffmpeg {

FfmpegPlayerItem::FfmpegPlayerItem(std::shared_ptr<BackendContext> context, std::string path,
                                   std::shared_ptr<AssetLoad> asset)
    : context_(std::move(context)), path_(std::move(path)), asset_(std::move(asset)) {}

FfmpegPlayerItem::~FfmpegPlayerItem() {
  for (auto& output : outputs_) output->detach();
}

void FfmpegPlayerItem::setPreferredForwardBufferDuration(double seconds) {
  // Kept as well as applied, because attach() hands a positive value on to each new session.
  forwardBufferSeconds_ = seconds;
  if (session_) session_->setForwardBufferSeconds(seconds);
}

void FfmpegPlayerItem::addOutput(std::shared_ptr<VideoOutput> output) {
  auto ours = std::dynamic_pointer_cast<FfmpegVideoOutput>(output);
  // Outputs of another backend are ignored, and so are duplicates: removeOutput() erases one
  // entry, so a second would stay behind.
  if (ours == nullptr || std::find(outputs_.begin(), outputs_.end(), ours) != outputs_.end()) {
    return;
  }
  // The output keeps only a weak reference, so item and output do not hold each other alive. The
  // item must itself be owned by a shared_ptr.
  ours->attachTo(shared_from_this());
  outputs_.push_back(std::move(ours));
}

void FfmpegPlayerItem::removeOutput(const std::shared_ptr<VideoOutput>& output) {
  auto it = std::find_if(outputs_.begin(), outputs_.end(),
                         [&output](const auto& held) { return held.get() == output.get(); });
  if (it == outputs_.end()) return;
  (*it)->detach();
  outputs_.erase(it);
}

// Brings the newest log entry up to date when the log is read and when the session ends. That
// entry is the running session's, since attach() adds one for each; the log is mutable so that
// reading can do this.
void FfmpegPlayerItem::noteDroppedCount() const {
  if (session_ && !accessLog_.empty()) {
    accessLog_.back().numberOfDroppedVideoFrames = session_->droppedVideoFrames();
  }
}

std::vector<AccessLogEvent> FfmpegPlayerItem::accessLogEvents() const {
  noteDroppedCount();
  return accessLog_;
}

ObserverToken FfmpegPlayerItem::addPlaybackStalledObserver(std::function<void()> callback) {
  const ObserverToken token = context_->nextToken();
  stalledObservers_[token] = std::move(callback);
  return token;
}

void FfmpegPlayerItem::removePlaybackStalledObserver(ObserverToken token) {
  stalledObservers_.erase(token);
}

void FfmpegPlayerItem::attach(double rate, double hostNow) {
  // Ends a session still running first, so that its dropped count lands in its own log entry
  // before a new one is added.
  detach();
  // The first item attached takes the asset's opened demuxer and decoder over; with the media
  // open already, its session shows what the asset decoded ahead without waiting for its worker.
  if (asset_ && !claimedSource_) claimedSource_ = asset_->claimSource();
  const bool openedAhead = claimedSource_ && asset_->sourceReady();
  // Captures copies and not this, so that opening the media does not depend on the item still
  // being there.
  SourceProvider provider = [asset = asset_, path = path_,
                             claimed = claimedSource_](const std::function<bool()>& stop) {
    return asset ? asset->takeSource(stop, claimed) : MediaSource::open(path, stop);
  };
  // A path holding NUL names no file: it must not share the loop heads of the file its first
  // part names.
  identity_ =
      path_.find('\0') == std::string::npos ? kavlo::output::ffmpeg::fileIdentity(path_) : "";
  session_ = std::make_unique<PlaybackSession>(
      context_->threads, std::move(provider), context_->options.limits,
      DecoderSettings{kavlo::ffmpeg::decoderThreadCount(context_->options.decoderThreads),
                      &context_->framePool, &context_->decoderShelf,
                      asset_ ? asset_->copy() : nullptr},
      context_->pictureSerials, &context_->loopHeads, identity_, rate, hostNow, openedAhead);
  if (forwardBufferSeconds_ > 0) session_->setForwardBufferSeconds(forwardBufferSeconds_);
  accessLog_.push_back(AccessLogEvent{});
}

void FfmpegPlayerItem::detach() {
  if (!session_) return;
  // The count lives in the session, so it has to be read before the reset.
  noteDroppedCount();
  session_.reset();
}

void FfmpegPlayerItem::offerPreparedFrames(double target) {
  if (!asset_ || !session_) return;
  // The pictures are fetched before the asset hears that its claimant was served. That report is
  // made at most once, on the first seek with a session; later seeks are still offered what the
  // asset has for their target.
  session_->offerHead(target, asset_->framesFor(target));
  if (claimedSource_ && !servedAhead_) asset_->claimantServed();
  servedAhead_ = true;
}

bool FfmpegPlayerItem::hasFailed() const {
  return session_ != nullptr && session_->hasFailed();
}

PlaybackSession* FfmpegPlayerItem::session() {
  refresh();
  return session_.get();
}

RefreshResult FfmpegPlayerItem::refresh() {
  if (!session_) return {};
  const RefreshResult result = session_->refresh(context_->hostClock.nowSeconds());
  if (result.stallBegan) postStalled();
  return result;
}

// Posted and not called directly, because refresh() runs inside calls that go on using the
// session, and a callback that replaced the item would destroy it under them. The tokens are those
// registered when the stall began: observers added later are not told, and ones removed before the
// post runs are skipped by the lookup.
void FfmpegPlayerItem::postStalled() {
  std::vector<ObserverToken> tokens;
  for (const auto& entry : stalledObservers_) tokens.push_back(entry.first);
  if (tokens.empty()) return;
  context_->runLoop.post([weak = weak_from_this(), tokens = std::move(tokens)] {
    auto self = weak.lock();
    if (!self) return;
    for (ObserverToken token : tokens) {
      auto it = self->stalledObservers_.find(token);
      if (it == self->stalledObservers_.end()) continue;
      // Copied so that a callback can remove its own observer while it runs.
      auto callback = it->second;
      callback();
    }
  });
}

}  // namespace kavlo::output::ffmpeg
