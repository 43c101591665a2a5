// A player item of the FFmpeg backend: a media file (from a path or a prepared asset), its frame
// probes, its access log and its playback-stalled observers. While a player holds it as its
// current item it has a PlaybackSession (decode worker, media clock, frame on screen); the access
// log gets one event per attachment, counting the frames dropped late in that session.
//
// An item whose file cannot be opened as playable media (not a regular local file, not media,
// no video stream that decodes, pictures larger than 8K UHD, a decoder that does not open, a
// worker that cannot start) does not play: hasFailed() turns true once the session found out,
// and its player then reports rate 0.
//
// Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output/platform/ffmpeg/backend_context.h"
#include "output/platform/ffmpeg/ffmpeg_asset.h"
#include "output/platform/ffmpeg/playback_session.h"
#include "output/platform/playback_item.h"

namespace kavlo::output::ffmpeg {

class FfmpegVideoOutput;

class FfmpegPlayerItem : public PlayerItem, public std::enable_shared_from_this<FfmpegPlayerItem> {
 public:
  FfmpegPlayerItem(std::shared_ptr<BackendContext> context, std::string path,
                   std::shared_ptr<AssetLoad> asset);
  ~FfmpegPlayerItem() override;

  void setPreferredForwardBufferDuration(double seconds) override;
  void addOutput(std::shared_ptr<VideoOutput> output) override;
  void removeOutput(const std::shared_ptr<VideoOutput>& output) override;
  std::vector<AccessLogEvent> accessLogEvents() const override;
  ObserverToken addPlaybackStalledObserver(std::function<void()> callback) override;
  void removePlaybackStalledObserver(ObserverToken token) override;

  // ---- for the player ----
  // Starts playing the item: a new session (time 0, held until decoded) and access-log event.
  void attach(double rate, double hostNow);
  // Ends the session (its worker stops on its own); the log keeps its last figure.
  void detach();
  // The session while attached, brought up to date with the host clock now; null otherwise.
  PlaybackSession* session();
  // The session without refreshing it; null when detached.
  PlaybackSession* sessionIfAttached() const { return session_.get(); }
  // Brings the session up to date; posts the stall notification when a stall began.
  RefreshResult refresh();
  // Whether the current session's media could not be opened for playing (false while detached
  // or still opening).
  bool hasFailed() const;
  // Before a seek to target: hands the session what the item's asset decoded ahead for target.
  void offerPreparedFrames(double target);
  // The media's fileIdentity as of the last attach ("" before).
  const std::string& fileIdentity() const { return identity_; }

 private:
  void postStalled();
  void noteDroppedCount() const;

  std::shared_ptr<BackendContext> context_;
  std::string path_;
  std::string identity_;
  std::shared_ptr<AssetLoad> asset_;  // null for an item made from a path
  bool claimedSource_ = false;        // this item takes over the asset's demuxer
  bool servedAhead_ = false;          // its first seek has been offered the asset's pictures
  double forwardBufferSeconds_ = 0;   // 0: not set
  std::vector<std::shared_ptr<FfmpegVideoOutput>> outputs_;
  std::map<ObserverToken, std::function<void()>> stalledObservers_;
  mutable std::vector<AccessLogEvent> accessLog_;
  std::unique_ptr<PlaybackSession> session_;
};

}  // namespace kavlo::output::ffmpeg
