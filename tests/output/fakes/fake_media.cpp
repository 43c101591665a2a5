/*
 * Implements media fakes that decode nothing: they record each request and keep just enough state
 * for tests to check. Callbacks run only when a test triggers them, through postPlaybackStalled,
 * firePeriodicTimeObservers or finishLoad, and then synchronously on the caller's stack. The
 * factory keeps a shared pointer to everything it makes, so tests can inspect objects the code
 * under test has already dropped.
 */
#include "tests/output/fakes/fake_media.h"

#include <algorithm>
#include <cmath>

namespace kavlo::output::testing {
namespace {

// Shows nothing: the fakes decode nothing.
class EmptyFrameSource : public VideoFrameSource {
 public:
  std::shared_ptr<const VideoFrame> frameForDisplay(double) override { return nullptr; }
};

}  // namespace

void FakePlayerItem::addOutput(std::shared_ptr<VideoOutput> output) {
  // Adding the same output twice changes nothing, so one removal is enough to detach it.
  if (std::find(outputs.begin(), outputs.end(), output) != outputs.end()) return;
  // The flag must be set before the move below, which empties the pointer. Outputs of another type
  // are stored without a flag.
  if (auto* fake = dynamic_cast<FakeVideoOutput*>(output.get())) fake->attached = true;
  outputs.push_back(std::move(output));
}

void FakePlayerItem::removeOutput(const std::shared_ptr<VideoOutput>& output) {
  auto it = std::find(outputs.begin(), outputs.end(), output);
  if (it == outputs.end()) return;
  if (auto* fake = dynamic_cast<FakeVideoOutput*>(output.get())) fake->attached = false;
  outputs.erase(it);
}

ObserverToken FakePlayerItem::addPlaybackStalledObserver(std::function<void()> callback) {
  // Tokens only count up, so a stale token cannot remove a later observer.
  ObserverToken token = ++lastToken_;
  stalledObservers_[token] = std::move(callback);
  return token;
}

void FakePlayerItem::removePlaybackStalledObserver(ObserverToken token) {
  stalledObservers_.erase(token);
}

void FakePlayerItem::postPlaybackStalled() {
  // Iterates over a copy, so a callback may add or remove observers. The lookup skips those
  // removed by an earlier callback, and new ones wait for the next post.
  auto observers = stalledObservers_;
  for (auto& [token, callback] : observers) {
    if (stalledObservers_.count(token) != 0) callback();
  }
}

FakePlayer::FakePlayer() : source_(std::make_shared<EmptyFrameSource>()) {}

// Drops the loop segment, so it has to be set again after each replacement. The rate is left
// alone: a playing player stays playing with the new item.
void FakePlayer::replaceCurrentItem(std::shared_ptr<PlayerItem> item) {
  ++replaceRequests;
  loopSegment.reset();
  item_ = std::move(item);
  time = item_ ? 0.0 : kInvalidTime;
}

void FakePlayer::playImmediatelyAtRate(double newRate) {
  playRequests.push_back(newRate);
  rate_ = newRate;
}

void FakePlayer::pause() {
  ++pauseRequests;
  rate_ = 0;
}

void FakePlayer::seekToTime(double seconds, double toleranceBefore, double toleranceAfter) {
  seeks.push_back({seconds, toleranceBefore, toleranceAfter});
  // The seek is recorded even without an item, but the time then stays invalid.
  if (item_) time = seconds;
}

ObserverToken FakePlayer::addPeriodicTimeObserver(double intervalSeconds,
                                                  std::function<void(double)> callback) {
  observerIntervals.push_back(intervalSeconds);
  ObserverToken token = ++lastToken_;
  timeObservers_[token] = std::move(callback);
  return token;
}

void FakePlayer::removeTimeObserver(ObserverToken token) {
  timeObservers_.erase(token);
}

// Passes the given time straight to the observers without changing the player's own time, so a
// test can report any moment. The copy and lookup allow observers to be removed during the loop.
void FakePlayer::firePeriodicTimeObservers(double itemTime) {
  auto observers = timeObservers_;
  for (auto& [token, callback] : observers) {
    if (timeObservers_.count(token) != 0) callback(itemTime);
  }
}

double FakeVideoOutput::itemTimeForHostTime(double hostTime) {
  askedHostTimes.push_back(hostTime);
  // With an offset of -98, host time 100 maps to item time 2; a detached output has no valid time.
  return attached ? hostTime + itemTimeOffset : kInvalidTime;
}

bool FakeVideoOutput::hasNewFrameForItemTime(double itemTime) {
  return attached && std::isfinite(itemTime) && offered_.has_value();
}

ProbedFrame FakeVideoOutput::copyFrameForItemTime(double itemTime) {
  // When copyReturnsNothing is set the offered frame stays in place, so a frame is still reported
  // as new although the copy came back empty.
  if (!hasNewFrameForItemTime(itemTime) || copyReturnsNothing) return {};
  ProbedFrame probed;
  probed.frame = std::make_shared<VideoFrame>();
  probed.displayTime = *offered_;
  // Copying uses up the frame, so a second copy is empty until another is offered.
  offered_.reset();
  return probed;
}

void FakeAsset::loadValueAsynchronously(AssetProperty property,
                                        std::function<void(const AssetLoadResult&)> completion) {
  requested.push_back(property);
  // A second request for the same property replaces the waiting completion, which is then never
  // called; requested still lists both.
  pending_[property] = std::move(completion);
}

bool FakeAsset::finishLoad(AssetProperty property, const AssetLoadResult& result) {
  auto it = pending_.find(property);
  if (it == pending_.end()) return false;
  auto completion = std::move(it->second);
  // The entry is removed before the call, so the completion can request the same property again
  // without its new entry being erased.
  pending_.erase(it);
  completion(result);
  return true;
}

FakeMediaFactory::~FakeMediaFactory() {
  for (auto& asset : assets) asset->dropPendingLoads();
}

std::shared_ptr<Player> FakeMediaFactory::makePlayer() {
  auto player = std::make_shared<FakePlayer>();
  players.push_back(player);
  return player;
}

std::shared_ptr<PlayerItem> FakeMediaFactory::makePlayerItem(const std::string& path) {
  auto item = std::make_shared<FakePlayerItem>(path, nullptr);
  items.push_back(item);
  return item;
}

std::shared_ptr<PlayerItem> FakeMediaFactory::makePlayerItem(std::shared_ptr<Asset> asset) {
  // The path is read before the asset is moved into the item; the asset must not be null.
  std::string path = asset->path();
  auto item = std::make_shared<FakePlayerItem>(path, std::move(asset));
  items.push_back(item);
  return item;
}

std::shared_ptr<VideoOutput> FakeMediaFactory::makeVideoOutput() {
  auto output = std::make_shared<FakeVideoOutput>();
  outputs.push_back(output);
  return output;
}

std::shared_ptr<Asset> FakeMediaFactory::makeAsset(const std::string& path) {
  auto asset = std::make_shared<FakeAsset>(path);
  assets.push_back(asset);
  return asset;
}

}  // namespace kavlo::output::testing
