// A player of the FFmpeg backend: one current item (whose session decodes and keeps the media
// clock), the requested rate, periodic time observers on the run loop, and the VideoFrameSource
// the compositor draws from.
//
// Periodic observers fire on the run loop when the item time crosses a multiple of their
// interval (so a check at a segment end that lies on that grid runs as the end is reached) and
// every interval while the clock stands. Main thread only; never blocks.
#pragma once

#include <map>
#include <memory>

#include "output/platform/ffmpeg/backend_context.h"
#include "output/platform/ffmpeg/ffmpeg_player_item.h"
#include "output/platform/playback_player.h"

namespace kavlo::output::ffmpeg {

class FfmpegPlayer : public Player, public std::enable_shared_from_this<FfmpegPlayer> {
 public:
  explicit FfmpegPlayer(std::shared_ptr<BackendContext> context);
  ~FfmpegPlayer() override;

  void setMuted(bool) override {}
  void setActionAtItemEnd(ActionAtItemEnd action) override { action_ = action; }
  void setAutomaticallyWaitsToMinimizeStalling(bool) override {}
  void replaceCurrentItem(std::shared_ptr<PlayerItem> item) override;
  std::shared_ptr<PlayerItem> currentItem() const override { return item_; }
  void playImmediatelyAtRate(double rate) override;
  void pause() override;
  // The requested rate, or 0 while the current item has failed to open (it does not play).
  double rate() const override;
  double currentTime() const override;
  void seekToTime(double seconds, double toleranceBeforeSeconds,
                  double toleranceAfterSeconds) override;
  // The current item's session shows the loop start at the segment's end (PlaybackSession).
  void setLoopSegment(double startSeconds, double endSeconds) override;
  ObserverToken addPeriodicTimeObserver(double intervalSeconds,
                                        std::function<void(double)> callback) override;
  void removeTimeObserver(ObserverToken token) override;
  std::shared_ptr<VideoFrameSource> videoFrameSource() override;

  // The session of the current item, brought up to date; null without one.
  PlaybackSession* session() const;

 private:
  class FrameSource;
  struct Observer {
    double intervalSeconds;
    std::function<void(double)> callback;
    uint64_t schedule = 0;  // only the newest scheduled call fires
  };

  std::shared_ptr<const VideoFrame> frameForDisplay(double displayHostTime);
  // Refreshes the current item's session and applies the action at item end.
  PlaybackSession* refreshedSession();
  void scheduleObserver(ObserverToken token);
  // After a rate change or a seek: the observers follow the new timeline.
  void rescheduleObservers();
  void fireObserver(ObserverToken token, uint64_t schedule);
  double observerDelay(double intervalSeconds) const;
  double now() const { return context_->hostClock.nowSeconds(); }

  std::shared_ptr<BackendContext> context_;
  double rate_ = 0;
  ActionAtItemEnd action_ = ActionAtItemEnd::kPause;
  std::shared_ptr<PlayerItem> item_;           // as given
  std::shared_ptr<FfmpegPlayerItem> ourItem_;  // the same when it is one of ours
  std::map<ObserverToken, Observer> observers_;
  std::shared_ptr<FrameSource> source_;
};

}  // namespace kavlo::output::ffmpeg
