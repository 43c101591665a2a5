/*
 * Drives one muted, looping player through its life: loading a clip, seeking back at the segment's
 * end, play and pause, and release. configure takes the observers and the probe output off the old
 * item before it installs the next one, because both are bound to an item. The wish to play is
 * kept apart from the loaded clip, so setPlaying may come before configure and takes effect once a
 * clip arrives. Loading a clip and starting playback afresh also open a new statistics window in
 * cadence_.
 */
#include "output/decks/video_deck.h"

#include <cmath>

namespace kavlo::output {

VideoDeck::VideoDeck(std::string key, MediaFactory& media, LayerFactory& layers,
                     const HostClock& clock, EventSink& events, bool decodedFrameProbeEnabled)
    : key_(std::move(key)),
      media_(media),
      clock_(clock),
      events_(events),
      decodedFrameProbeEnabled_(decodedFrameProbeEnabled),
      player_(media.makePlayer()),
      playerLayer_(layers.createLayer()) {
  cadence_.statsStartedAt = clock_.nowSeconds();
  player_->setMuted(true);
  player_->setActionAtItemEnd(ActionAtItemEnd::kNone);
  player_->setAutomaticallyWaitsToMinimizeStalling(false);
  playerLayer_->setBackgroundColor(Color::black());
  playerLayer_->setVideoContent(player_->videoFrameSource().get(),
                                ContentGravity::kResizeAspectFill);
}

VideoDeck::~VideoDeck() {
  detachObservers();
  playerLayer_->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
}

void VideoDeck::configure(const std::optional<LayerSpec>& clip,
                          const std::optional<std::string>& preparedPath,
                          const std::shared_ptr<Asset>& preparedAsset) {
  // releaseDecoder also clears wantsPlayback_, so a clip configured after this stays paused until
  // setPlaying(true).
  if (!clip) {
    releaseDecoder();
    return;
  }
  if (currentSpec_ && isSameLayerSpec(*currentSpec_, *clip)) return;

  detachObservers();
  // The output is removed through the player's current item, so this has to run before
  // replaceCurrentItem below.
  detachVideoOutput();

  currentSpec_ = clip;
  verifiedCfrContract_ = kavlo::output::hasVerifiedCfrContract(currentSpec_);
  cadence_.clearWindowCounts();
  cadence_.clearTracking();
  cadence_.lastNetworkAccessLogDroppedFrameCount = 0;
  cadence_.stallCount = 0;
  cadence_.statsStartedAt = clock_.nowSeconds();

  const bool usePrepared = preparedPath && *preparedPath == clip->path && preparedAsset;
  std::shared_ptr<PlayerItem> item =
      usePrepared ? media_.makePlayerItem(preparedAsset) : media_.makePlayerItem(clip->path);
  item->setPreferredForwardBufferDuration(kPreferredForwardBufferSeconds);
  if (decodedFrameProbeEnabled_) {
    videoOutput_ = media_.makeVideoOutput();
    item->addOutput(videoOutput_);
  }
  // The callbacks hold a weak handle instead of this: one that arrives after the deck is gone gets
  // null and does nothing.
  auto weak = anchor_.weak();
  stallObserver_ = item->addPlaybackStalledObserver([weak] {
    if (VideoDeck* deck = weak.get()) deck->cadence_.stallCount += 1;
  });
  stallObservedItem_ = item;
  player_->replaceCurrentItem(std::move(item));
  player_->setLoopSegment(clip->startSeconds, clip->endSeconds);
  seekToLoopStart();
  loopObserver_ = player_->addPeriodicTimeObserver(kLoopCheckIntervalSeconds, [weak](double t) {
    if (VideoDeck* deck = weak.get()) deck->loopCheck(t);
  });
  if (wantsPlayback_) player_->playImmediatelyAtRate(1.0);
}

void VideoDeck::setPlaying(bool playing) {
  if (!playing) {
    wantsPlayback_ = false;
    if (currentSpec_) player_->pause();
    return;
  }
  // Only a change from false to true restarts the window; a repeated true keeps the counts
  // gathered so far.
  if (!wantsPlayback_) startStatisticsWindow();
  wantsPlayback_ = true;
  if (currentSpec_) player_->playImmediatelyAtRate(1.0);
}

void VideoDeck::releaseDecoder() {
  detachObservers();
  currentSpec_.reset();
  verifiedCfrContract_ = false;
  cadence_.cadencePhase = "unknown";
  wantsPlayback_ = false;
  cadence_.clearTracking();
  cadence_.videoOutputFrameIntervalCount = 0;
  cadence_.videoOutputCfrFramesSkipped = 0;
  detachVideoOutput();
  player_->pause();
  player_->replaceCurrentItem(nullptr);
}

void VideoDeck::detachObservers() {
  if (loopObserver_ != kNoObserver) player_->removeTimeObserver(loopObserver_);
  // The stall observer belongs to an item, not to the player, so it is removed from the very item
  // it was registered with.
  if (stallObserver_ != kNoObserver && stallObservedItem_) {
    stallObservedItem_->removePlaybackStalledObserver(stallObserver_);
  }
  loopObserver_ = kNoObserver;
  stallObserver_ = kNoObserver;
  stallObservedItem_.reset();
}

void VideoDeck::detachVideoOutput() {
  if (videoOutput_) {
    if (std::shared_ptr<PlayerItem> item = player_->currentItem()) item->removeOutput(videoOutput_);
  }
  videoOutput_.reset();
}

void VideoDeck::seekToLoopStart() {
  if (std::isfinite(cadence_.lastVideoOutputDisplayTime)) cadence_.loopBoundaryPending = true;
  player_->seekToTime(currentSpec_->startSeconds, 0, 0);
}

void VideoDeck::loopCheck(double itemTime) {
  if (!currentSpec_) return;
  // With endSeconds 30 the seek starts at 29.998 or later. Checks come about 33 ms apart, so one
  // can fall just short and the next land past the end, hence >= and not a match.
  if (itemTime >= currentSpec_->endSeconds - kLoopEndMarginSeconds) seekToLoopStart();
}

void VideoDeck::startStatisticsWindow() {
  cadence_.clearWindowCounts();
  cadence_.clearTracking();
  cadence_.statsStartedAt = clock_.nowSeconds();
}

}  // namespace kavlo::output
