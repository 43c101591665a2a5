// Fakes of the playback interfaces for logic tests: players, items, frame probes and assets whose
// every value is set by the test and whose every request is recorded. Nothing runs by itself:
// periodic time observers, stall notifications and asset load completions run only when the test
// fires them, on the test's thread, which plays the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/platform/playback_factory.h"

namespace kavlo::output::testing {

class FakeVideoOutput;
class FakeAsset;

class FakePlayerItem : public PlayerItem {
 public:
  FakePlayerItem(std::string path, std::shared_ptr<Asset> asset)
      : path_(std::move(path)), asset_(std::move(asset)) {}

  void setPreferredForwardBufferDuration(double seconds) override { forwardBuffer = seconds; }
  void addOutput(std::shared_ptr<VideoOutput> output) override;
  void removeOutput(const std::shared_ptr<VideoOutput>& output) override;
  std::vector<AccessLogEvent> accessLogEvents() const override { return accessLog; }
  ObserverToken addPlaybackStalledObserver(std::function<void()> callback) override;
  void removePlaybackStalledObserver(ObserverToken token) override;

  // Delivers one playback-stalled notification to every registered observer.
  void postPlaybackStalled();

  const std::string& path() const { return path_; }
  // The asset the item was made from; null for an item made from a path.
  const std::shared_ptr<Asset>& asset() const { return asset_; }
  size_t stalledObserverCount() const { return stalledObservers_.size(); }
  // A copy of a registered callback, as a notification already on its way would hold it.
  std::function<void()> stalledObserverCallback(ObserverToken token) const {
    auto it = stalledObservers_.find(token);
    return it == stalledObservers_.end() ? nullptr : it->second;
  }
  ObserverToken lastStalledObserverToken() const { return lastToken_; }

  double forwardBuffer = -1;  // -1: never set
  std::vector<std::shared_ptr<VideoOutput>> outputs;
  std::vector<AccessLogEvent> accessLog;  // set by the test

 private:
  std::string path_;
  std::shared_ptr<Asset> asset_;
  std::map<ObserverToken, std::function<void()>> stalledObservers_;
  ObserverToken lastToken_ = kNoObserver;
};

class FakePlayer : public Player {
 public:
  struct Seek {
    double seconds;
    double toleranceBefore;
    double toleranceAfter;
  };

  FakePlayer();

  void setMuted(bool isMuted) override { muted = isMuted; }
  void setActionAtItemEnd(ActionAtItemEnd action) override { actionAtItemEnd = action; }
  void setAutomaticallyWaitsToMinimizeStalling(bool waits) override { waitsToMinimize = waits; }
  void replaceCurrentItem(std::shared_ptr<PlayerItem> item) override;
  std::shared_ptr<PlayerItem> currentItem() const override { return item_; }
  void playImmediatelyAtRate(double newRate) override;
  void pause() override;
  double rate() const override { return rate_; }
  double currentTime() const override { return time; }
  void seekToTime(double seconds, double toleranceBefore, double toleranceAfter) override;
  void setLoopSegment(double startSeconds, double endSeconds) override {
    loopSegment = {startSeconds, endSeconds};
  }
  ObserverToken addPeriodicTimeObserver(double intervalSeconds,
                                        std::function<void(double)> callback) override;
  void removeTimeObserver(ObserverToken token) override;
  std::shared_ptr<VideoFrameSource> videoFrameSource() override { return source_; }

  // Calls every periodic time observer with itemTime.
  void firePeriodicTimeObservers(double itemTime);
  // The current item as the fake it is (null without an item).
  FakePlayerItem* fakeItem() const { return static_cast<FakePlayerItem*>(item_.get()); }
  size_t timeObserverCount() const { return timeObservers_.size(); }
  // A copy of a registered callback, as a call already posted to the main loop would hold it.
  std::function<void(double)> timeObserverCallback(ObserverToken token) const {
    auto it = timeObservers_.find(token);
    return it == timeObservers_.end() ? nullptr : it->second;
  }
  ObserverToken lastTimeObserverToken() const { return lastToken_; }
  // Forces the reported rate without recording a request (a stalled or stopped clock).
  void setRateForTest(double newRate) { rate_ = newRate; }

  bool muted = false;
  ActionAtItemEnd actionAtItemEnd = ActionAtItemEnd::kPause;
  bool waitsToMinimize = true;
  double time = kInvalidTime;        // what currentTime() answers; seeks set it
  std::vector<double> playRequests;  // rates of playImmediatelyAtRate calls
  int pauseRequests = 0;
  std::vector<Seek> seeks;
  std::vector<double> observerIntervals;  // intervals of addPeriodicTimeObserver calls
  int replaceRequests = 0;
  // The loop segment named for the current item (forgotten when the item is replaced).
  std::optional<std::pair<double, double>> loopSegment;

 private:
  double rate_ = 0;
  std::shared_ptr<PlayerItem> item_;
  std::map<ObserverToken, std::function<void(double)>> timeObservers_;
  std::shared_ptr<VideoFrameSource> source_;
  ObserverToken lastToken_ = kNoObserver;
};

class FakeVideoOutput : public VideoOutput {
 public:
  double itemTimeForHostTime(double hostTime) override;
  bool hasNewFrameForItemTime(double itemTime) override;
  ProbedFrame copyFrameForItemTime(double itemTime) override;

  // Makes a frame with this display time available (once) at the next probe.
  void offerFrame(double displayTime) { offered_ = displayTime; }

  bool attached = false;
  double itemTimeOffset = 0;           // item time = host time + offset while attached
  bool copyReturnsNothing = false;     // copyFrameForItemTime hands over no frame
  std::vector<double> askedHostTimes;  // arguments of itemTimeForHostTime

 private:
  std::optional<double> offered_;
};

class FakeAsset : public Asset {
 public:
  explicit FakeAsset(std::string path) : path_(std::move(path)) {}

  const std::string& path() const override { return path_; }
  void loadValueAsynchronously(AssetProperty property,
                               std::function<void(const AssetLoadResult&)> completion) override;

  // Runs (and drops) the pending completion of a load of property; false when none is pending.
  bool finishLoad(AssetProperty property, const AssetLoadResult& result);
  bool isLoading(AssetProperty property) const { return pending_.count(property) != 0; }
  // Drops every pending completion without running it (a backend shutting down).
  void dropPendingLoads() { pending_.clear(); }
  void decodeAheadAt(double startSeconds) override { decodeAheadStarts.push_back(startSeconds); }
  void discardDecodedAhead() override { ++discards; }
  std::vector<AssetProperty> requested;   // in request order
  std::vector<double> decodeAheadStarts;  // arguments of decodeAheadAt, in order
  int discards = 0;                       // discardDecodedAhead calls

 private:
  std::string path_;
  std::map<AssetProperty, std::function<void(const AssetLoadResult&)>> pending_;
};

class FakeMediaFactory : public MediaFactory {
 public:
  // Drops the assets' pending completions, which may hold their assets.
  ~FakeMediaFactory() override;

  std::shared_ptr<Player> makePlayer() override;
  std::shared_ptr<PlayerItem> makePlayerItem(const std::string& path) override;
  std::shared_ptr<PlayerItem> makePlayerItem(std::shared_ptr<Asset> asset) override;
  std::shared_ptr<VideoOutput> makeVideoOutput() override;
  std::shared_ptr<Asset> makeAsset(const std::string& path) override;

  // Everything made so far, in order of making.
  std::vector<std::shared_ptr<FakePlayer>> players;
  std::vector<std::shared_ptr<FakePlayerItem>> items;
  std::vector<std::shared_ptr<FakeVideoOutput>> outputs;
  std::vector<std::shared_ptr<FakeAsset>> assets;
};

}  // namespace kavlo::output::testing
