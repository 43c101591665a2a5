/*
 * Keeps a tree of layers linked by raw pointers that own nothing in either direction. Setters
 * store a value and call changed(), which climbs to the root and tells its host. Opacity has two
 * sources: the model value, and keyed animations that override it while they run. Time decides
 * which animation counts, so an ended one has no effect even before removeEndedAnimations() drops
 * it.
 */
#include "output/platform/sdl/sdl_layer.h"

#include <algorithm>
#include <cmath>

#include "output/platform/sdl/easing.h"

namespace kavlo::output::sdl {
namespace {

float clamp01(float value) {
  if (!(value > 0)) return 0;  // also NaN
  return value < 1 ? value : 1;
}

}  // namespace

SdlLayer::SdlLayer(const HostClock& clock, uint64_t id) : clock_(clock), id_(id) {}

// Unlinks both ways, since the superlayer and the sublayers hold raw pointers to this layer.
// Sublayers live on as roots of their own.
SdlLayer::~SdlLayer() {
  detachFromSuperlayer();
  for (SdlLayer* sublayer : sublayers_) sublayer->superlayer_ = nullptr;
}

void SdlLayer::changed() {
  const SdlLayer* layer = this;
  while (layer->superlayer_) layer = layer->superlayer_;
  if (layer->treeHost_) layer->treeHost_->layerTreeChanged();
}

void SdlLayer::detachFromSuperlayer() {
  if (!superlayer_) return;
  auto& siblings = superlayer_->sublayers_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  // Must come before the link is cleared: the old tree's host hears of the loss even when the
  // layer moves to another tree.
  superlayer_->changed();
  superlayer_ = nullptr;
}

// Sublayers flagged as sizable grow by the same amount, not in proportion: when the width goes
// from 100 to 160, a sublayer 40 wide becomes 100. Origins stay, and the change recurses down the
// tree.
void SdlLayer::setFrame(const Rect& frame) {
  const double widthChange = frame.width - frame_.width;
  const double heightChange = frame.height - frame_.height;
  frame_ = frame;
  if (widthChange != 0 || heightChange != 0) {
    for (SdlLayer* sublayer : sublayers_) {
      Rect resized = sublayer->frame_;
      if (sublayer->autoresizingMask_ & kAutoresizingWidthSizable) resized.width += widthChange;
      if (sublayer->autoresizingMask_ & kAutoresizingHeightSizable) resized.height += heightChange;
      if (!(resized == sublayer->frame_)) sublayer->setFrame(resized);
    }
  }
  changed();
}

// Does not call changed(): the mask has no effect until the superlayer's next resize.
void SdlLayer::setAutoresizingMask(unsigned mask) {
  autoresizingMask_ = mask;
}

void SdlLayer::addSublayer(Layer& sublayer) {
  SdlLayer* layer = asSdlLayer(sublayer);
  if (!layer || layer == this) return;
  for (const SdlLayer* ancestor = superlayer_; ancestor; ancestor = ancestor->superlayer_) {
    if (ancestor == layer) return;  // a layer cannot hold its own ancestor
  }
  // Also runs when the layer is already a child here, so adding it again moves it to the end
  // instead of listing it twice.
  layer->detachFromSuperlayer();
  layer->superlayer_ = this;
  sublayers_.push_back(layer);
  changed();
}

void SdlLayer::setBackgroundColor(std::optional<Color> color) {
  background_ = color;
  changed();
}

void SdlLayer::setVideoContent(VideoFrameSource* source, ContentGravity gravity) {
  videoSource_ = source;
  gravity_ = gravity;
  changed();
}

void SdlLayer::setOpacity(float opacity) {
  opacity_ = clamp01(opacity);
  changed();
}

// Searches newest first. If a 5 s animation begins at 0 and a 1 s one at 1, the second rules at
// 1.5 and the first again at 3.
const SdlLayer::RunningAnimation* SdlLayer::runningAt(double time) const {
  for (auto it = animations_.rbegin(); it != animations_.rend(); ++it) {
    if (time < it->beginTime + it->animation.durationSeconds) return &*it;
  }
  return nullptr;
}

float SdlLayer::opacityAt(double displayTime) const {
  const RunningAnimation* running = runningAt(displayTime);
  if (!running) return opacity_;
  const OpacityAnimation& animation = running->animation;
  // The duration is above zero, as addOpacityAnimation() stores no other.
  const double elapsed = (displayTime - running->beginTime) / animation.durationSeconds;
  const double progress = easeInEaseOut().valueAt(elapsed);
  // From 1 to 0.2 at progress 0.5 this gives 0.6.
  const double value = animation.fromValue + (animation.toValue - animation.fromValue) * progress;
  return clamp01(static_cast<float>(value));
}

bool SdlLayer::isAnimatingAt(double displayTime) const {
  return runningAt(displayTime) != nullptr;
}

std::optional<float> SdlLayer::presentationOpacity() const {
  if (!hasPresentation_) return std::nullopt;
  return opacityAt(clock_.nowSeconds());
}

void SdlLayer::addOpacityAnimation(const std::string& key, const OpacityAnimation& animation) {
  removeAnimation(key);
  if (!(animation.durationSeconds > 0)) {
    changed();
    return;  // nothing to run: the model opacity shows at once
  }
  animations_.push_back(RunningAnimation{key, animation, clock_.nowSeconds()});
  changed();
}

void SdlLayer::removeAnimation(const std::string& key) {
  const auto before = animations_.size();
  animations_.erase(std::remove_if(animations_.begin(), animations_.end(),
                                   [&key](const RunningAnimation& a) { return a.key == key; }),
                    animations_.end());
  if (animations_.size() != before) changed();
}

bool SdlLayer::hasAnimation(const std::string& key) const {
  const double now = clock_.nowSeconds();
  return std::any_of(animations_.begin(), animations_.end(), [&](const RunningAnimation& a) {
    return a.key == key && now < a.beginTime + a.animation.durationSeconds;
  });
}

// Needs no changed(): runningAt() already passes over these animations from hostTime on.
void SdlLayer::removeEndedAnimations(double hostTime) {
  animations_.erase(std::remove_if(animations_.begin(), animations_.end(),
                                   [hostTime](const RunningAnimation& a) {
                                     return hostTime >= a.beginTime + a.animation.durationSeconds;
                                   }),
                    animations_.end());
}

std::unique_ptr<Layer> SdlLayerFactory::createLayer() {
  return createSdlLayer();
}

std::unique_ptr<SdlLayer> SdlLayerFactory::createSdlLayer() {
  // Counts up before use, so the first id is 1 and 0 is never given out early on.
  return std::make_unique<SdlLayer>(clock_, ++lastId_);
}

SdlLayer* asSdlLayer(Layer& layer) {
  return dynamic_cast<SdlLayer*>(&layer);
}

}  // namespace kavlo::output::sdl
