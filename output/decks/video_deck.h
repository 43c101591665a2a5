// One playback deck of the output window ("A" or "B"): a muted player, the video layer that shows
// it, the looped segment of the current clip, playback stalls, and the deck's
// frame-cadence statistics and "cadence" reports.
//
// The controller creates deck A then deck B and keeps both for the life of the process; it stacks
// playerLayer() in the window, animates its opacity, and calls configure / setPlaying /
// releaseDecoder from its command dispatcher, sampleFrame from the display link and emitStats from
// the statistics timer. Everything runs on the main thread; nothing blocks; nothing here reports
// an error (a file that cannot be played shows only in the statistics).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "output/common/event_sink.h"
#include "output/common/lifetime_anchor.h"
#include "output/decks/cadence_stats.h"
#include "output/decks/layer_spec.h"
#include "output/platform/host_clock.h"
#include "output/platform/layer.h"
#include "output/platform/playback_factory.h"

namespace kavlo::output {

// Interval of the periodic time observer that enforces the loop.
inline constexpr double kLoopCheckIntervalSeconds = 1.0 / 30.0;
// The loop check seeks back once the item time is this close to the segment end.
inline constexpr double kLoopEndMarginSeconds = 0.002;
// What the player decodes ahead of its media clock.
inline constexpr double kPreferredForwardBufferSeconds = 2.0;

class VideoDeck {
 public:
  // The services outlive the deck. decodedFrameProbeEnabled is the process-wide frame-probe
  // switch. The deck's statistics window starts at the host clock now.
  VideoDeck(std::string key, MediaFactory& media, LayerFactory& layers, const HostClock& clock,
            EventSink& events, bool decodedFrameProbeEnabled);
  ~VideoDeck();
  VideoDeck(const VideoDeck&) = delete;
  VideoDeck& operator=(const VideoDeck&) = delete;

  // Plays clip (none releases the decoder). A clip equal to the current one (same texts, numbers
  // within 0.001) changes nothing. Otherwise the deck loads a new item (from preparedAsset when
  // preparedPath equals the clip's path and the asset is present, else from the path), restarts
  // its statistics window, seeks to the segment start and plays if playback is wanted.
  void configure(const std::optional<LayerSpec>& clip,
                 const std::optional<std::string>& preparedPath,
                 const std::shared_ptr<Asset>& preparedAsset);
  // Records the wish to play; plays or pauses the player when a clip is loaded. The
  // first true after false restarts the statistics window.
  void setPlaying(bool playing);
  // Drops the item and the observers, pauses, forgets the phase and the wish to play. What was
  // counted before stays for the next periodic report.
  void releaseDecoder();

  // One display refresh, whose picture is shown at hostTime (host clock seconds).
  void sampleFrame(double hostTime);
  // Names the cadence phase; leaving "transition" reports that phase's statistics first. Naming
  // the current phase again does nothing.
  void setCadencePhase(const std::string& phase);
  // Writes a "cadence" report of the window if it is at least minimumElapsedSeconds long (and,
  // unless phaseComplete, holds a display callback), then starts a new window at now.
  void emitStats(double now, bool phaseComplete, double minimumElapsedSeconds);
  bool hasVerifiedCfrContract() const;
  void recordVideoOutputDelta(double delta, double rate);

  const std::string& key() const { return key_; }
  Player& player() { return *player_; }
  const Player& player() const { return *player_; }
  Layer& playerLayer() { return *playerLayer_; }
  // Whether the player has a current item: the deck counts as an active decoder.
  bool hasCurrentItem() const { return player_->currentItem() != nullptr; }
  const std::optional<LayerSpec>& currentSpec() const { return currentSpec_; }
  bool wantsPlayback() const { return wantsPlayback_; }
  const CadenceState& cadence() const { return cadence_; }
  bool hasLoopObserver() const { return loopObserver_ != kNoObserver; }
  bool hasStallObserver() const { return stallObserver_ != kNoObserver; }
  const std::shared_ptr<VideoOutput>& videoOutput() const { return videoOutput_; }

 private:
  void detachObservers();
  void detachVideoOutput();
  void seekToLoopStart();
  void loopCheck(double itemTime);
  void startStatisticsWindow();

  const std::string key_;
  MediaFactory& media_;
  const HostClock& clock_;
  EventSink& events_;
  const bool decodedFrameProbeEnabled_;
  const std::shared_ptr<Player> player_;
  const std::unique_ptr<Layer> playerLayer_;
  std::optional<LayerSpec> currentSpec_;
  // The constant-frame-rate verdict of currentSpec_, worked out whenever currentSpec_ changes:
  // it is read on every sampled frame, and the clip never changes in between.
  bool verifiedCfrContract_ = false;
  CadenceState cadence_;
  ObserverToken loopObserver_ = kNoObserver;
  ObserverToken stallObserver_ = kNoObserver;
  std::shared_ptr<PlayerItem> stallObservedItem_;  // the item stallObserver_ is registered with
  std::shared_ptr<VideoOutput> videoOutput_;
  bool wantsPlayback_ = false;
  LifetimeAnchor<VideoDeck> anchor_{this};  // last: observer callbacks see the deck gone first
};

}  // namespace kavlo::output
