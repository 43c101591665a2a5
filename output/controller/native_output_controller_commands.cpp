// NativeOutputController's command handling: "state", "close", "prepare" and "raise", and the
// steps that carry a state out (deck configuration, decoder-state events, opacity fades, the settle
// callback).
#include <algorithm>
#include <cmath>

#include "output/controller/native_output_controller.h"

namespace kavlo::output {
namespace {

// A target this close to the current crossfade counts as unchanged, so a repeated state does not
// start a new fade.
constexpr double kCrossfadeChangeThreshold = 0.001;
constexpr double kMinimumTransitionSeconds = 0.01;
constexpr double kMaximumTransitionSeconds = 8;
constexpr double kBlackoutFadeSeconds = 0.15;
// The settle callback waits this much longer than the fade, so the outgoing deck is not unloaded
// while it is still fading.
constexpr double kSettleMarginSeconds = 0.08;
// A deck is shown (and kept loaded) while the crossfade leaves it more than this much opacity.
constexpr double kDeckBShownAbove = 0.001;
constexpr double kDeckAShownBelow = 0.999;

// A member of the wrong type counts as missing: a crossfade of "1" given as text yields the
// fallback.
double numberOr(const nlohmann::json& command, const char* key, double fallback) {
  auto member = command.find(key);
  return member != command.end() && member->is_number() ? member->get<double>() : fallback;
}

bool booleanOr(const nlohmann::json& command, const char* key, bool fallback) {
  auto member = command.find(key);
  return member != command.end() && member->is_boolean() ? member->get<bool>() : fallback;
}

// The result points into object and is valid only as long as object is.
const nlohmann::json* memberOf(const nlohmann::json& object, const char* key) {
  auto member = object.find(key);
  return member != object.end() ? &*member : nullptr;
}

// With the two thresholds, a crossfade of 0 shows only A, 0.5 shows both and 1 shows only B.
bool showsDeckA(double crossfade) {
  return crossfade < kDeckAShownBelow;
}
bool showsDeckB(double crossfade) {
  return crossfade > kDeckBShownAbove;
}

}  // namespace

// A command without a string "type", or with an unknown one, is dropped without an event.
void NativeOutputController::apply(const nlohmann::json& command) {
  if (!command.is_object() || command.empty()) return;
  auto type = command.find("type");
  if (type == command.end() || !type->is_string()) return;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "state") {
    applyState(command);
  } else if (name == "close") {
    application_.terminate();
  } else if (name == "prepare") {
    applyPrepare(command);
  } else if (name == "raise") {
    applyRaise(command);
  }
}

void NativeOutputController::applyPrepare(const nlohmann::json& command) {
  const nlohmann::json* path = memberOf(command, "path");
  // A missing or non-text path is passed on as no path rather than dropped.
  preparation_.prepareMetadata(path && path->is_string()
                                   ? std::optional<std::string>(path->get<std::string>())
                                   : std::nullopt);
}

void NativeOutputController::applyRaise(const nlohmann::json& command) {
  const nlohmann::json* member = memberOf(command, "requestId");
  // The id is echoed as it came, whatever its JSON type, and is null when missing; both answers
  // carry it.
  const nlohmann::json requestId = member ? *member : nlohmann::json(nullptr);
  if (services_.switches.visibleProofRaiseEnabled && window_) {
    window_->window().orderFrontRegardless();
    application_.activateIgnoringOtherApps();
    events_.emit({{"event", "raised"},
                  {"ownerPid", application_.processIdentifier()},
                  {"requestId", requestId},
                  {"windowName", kOutputWindowTitle},
                  {"windowNumber", window_->window().windowNumber()}});
    return;
  }
  events_.emit({{"event", "raise-rejected"}, {"requestId", requestId}});
}

// Each state stands alone: a missing member takes its default instead of keeping the previous
// value, so a state without "playing" pauses the decks once it settles.
void NativeOutputController::applyState(const nlohmann::json& command) {
  // Layers, crossfade C, transition T, playing P, blackout B.
  const nlohmann::json* layers = memberOf(command, "layers");
  const bool hasLayers = layers && layers->is_object();
  layerA_ = layerSpec(hasLayers ? memberOf(*layers, "A") : nullptr);
  layerB_ = layerSpec(hasLayers ? memberOf(*layers, "B") : nullptr);
  const double target = std::clamp(numberOr(command, "crossfade", 0), 0.0, 1.0);
  const double seconds =
      std::clamp(numberOr(command, "transitionMs", 0) / 1000, 0.0, kMaximumTransitionSeconds);
  const bool playing = booleanOr(command, "playing", false);
  const bool blackout = booleanOr(command, "blackout", false);

  const int64_t now = clock_.uptimeNanoseconds();
  const bool changed = std::abs(target - crossfade_) > kCrossfadeChangeThreshold;
  const bool transitionRunning = transitionDeadline_ && *transitionDeadline_ > now;
  // A transition needs playing decks and either a new target with a long enough fade or a fade
  // still under way. From 0, a state with crossfade 1 and 2000 ms starts one; the same state 500
  // ms later finds the target unchanged and the deadline ahead, and continues it.
  const bool transition = playing && ((changed && seconds > kMinimumTransitionSeconds) ||
                                      (!changed && transitionRunning));

  if (transition) {
    // Both decks stay loaded during a fade, since both are partly visible until it ends.
    configureDecks(true, true);
  } else {
    configureDecks(showsDeckA(target), showsDeckB(target));
  }
  // After the decks took what they show: a layer naming the prepared clip that no deck plays yet
  // gets its start decoded ahead.
  preparation_.noteLayers(layerA_, layerB_);
  const std::string phase = transition ? "transition" : "steady";
  deckA_.setCadencePhase(phase);
  deckB_.setCadencePhase(phase);
  emitDecoderState(phase);
  // Outside a transition, playing or pausing is left to settle().
  if (transition) {
    deckA_.setPlaying(true);
    deckB_.setPlaying(true);
  }
  // A repeated state during a transition must not restart the fade, which would stretch it past
  // its deadline.
  if (!transition || changed) {
    animateOpacity(deckA_.playerLayer(), static_cast<float>(1 - target), seconds);
    animateOpacity(deckB_.playerLayer(), static_cast<float>(target), seconds);
  }
  animateOpacity(*blackoutLayer_, blackout ? 1.0f : 0.0f, std::min(seconds, kBlackoutFadeSeconds));
  crossfade_ = target;
  // Makes every settle callback posted by an earlier state stale, so only the latest state
  // settles.
  const int64_t generation = ++pauseGeneration_;

  double delaySeconds = 0;
  bool settleFlag = false;
  if (changed) {
    transitionDeadline_ =
        transition ? std::optional<int64_t>(now + std::llround(seconds * 1e9)) : std::nullopt;
    delaySeconds = seconds + kSettleMarginSeconds;
    settleFlag = true;
  } else if (!transition) {
    transitionDeadline_ = std::nullopt;
  } else {
    // An unchanged target makes a transition only while the deadline is ahead, so it holds a value
    // here. A 2 s fade repeated after 0.5 s settles in 1.5 + 0.08 = 1.58 s.
    delaySeconds = static_cast<double>(*transitionDeadline_ - now) / 1e9 + kSettleMarginSeconds;
    settleFlag = true;
  }
  SettleRecord record{anchor_.weak(), generation, settleFlag, playing};
  runLoop_.postAfter(delaySeconds, [record] {
    if (NativeOutputController* self = record.controller.get()) self->settle(record);
  });
}

void NativeOutputController::settle(const SettleRecord& record) {
  // A newer state has taken over and posted its own callback.
  if (pauseGeneration_ != record.generation) return;
  transitionDeadline_ = std::nullopt;
  const std::string phase = record.settle ? "settled" : "steady";
  deckA_.setCadencePhase(phase);
  deckB_.setCadencePhase(phase);
  // Unloads the deck that has faded out: at crossfade 1, deck A is configured with no layer.
  configureDecks(showsDeckA(crossfade_), showsDeckB(crossfade_));
  deckA_.setPlaying(record.playing && showsDeckA(crossfade_));
  deckB_.setPlaying(record.playing && showsDeckB(crossfade_));
  emitDecoderState("settled");
}

// An excluded deck is configured with no layer, even when the state names one for it.
void NativeOutputController::configureDecks(bool includeA, bool includeB) {
  const std::optional<std::string>& preparedPath = preparation_.preparedPath();
  const std::shared_ptr<Asset>& preparedAsset = preparation_.preparedAsset();
  deckA_.configure(includeA ? layerA_ : std::nullopt, preparedPath, preparedAsset);
  deckB_.configure(includeB ? layerB_ : std::nullopt, preparedPath, preparedAsset);
}

void NativeOutputController::emitDecoderState(const std::string& phase) {
  const int count = (deckA_.hasCurrentItem() ? 1 : 0) + (deckB_.hasCurrentItem() ? 1 : 0);
  events_.emit({{"event", "decoder-state"}, {"phase", phase}, {"count", count}});
}

void NativeOutputController::animateOpacity(Layer& layer, float target, double durationSeconds) {
  target = std::clamp(target, 0.0f, 1.0f);
  // Read before the animation is removed: a fade interrupted halfway then continues from the
  // opacity on screen instead of jumping.
  const float current = layer.presentationOpacity().value_or(layer.opacity());
  layer.removeAnimation(kOpacityAnimationKey);
  // The layer itself takes the target at once; the animation only covers the way there. Very short
  // fades and changes of at most 0.001 go without one.
  layer.setOpacity(target);
  if (durationSeconds > 0.01 && std::fabs(current - target) > 0.001f) {
    OpacityAnimation animation;
    animation.fromValue = current;
    animation.toValue = target;
    animation.durationSeconds = durationSeconds;
    animation.timing = TimingFunction::kEaseInEaseOut;
    layer.addOpacityAnimation(kOpacityAnimationKey, animation);
  }
}

}  // namespace kavlo::output
