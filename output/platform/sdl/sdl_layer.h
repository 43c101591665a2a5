// The layer tree of the output window: our own model of layers, drawn by the compositor.
//
// A layer holds plain properties (frame, autoresizing mask, background, video content, model
// opacity) and its keyed opacity animations, each stamped with its begin time on the host clock.
// Its on-screen opacity at a display time is the most recently added animation still running, or
// the model opacity. Any change tells the tree's host (the window at the root) that the picture
// may have changed, so that the window redraws only then. Main thread only; nothing here touches
// SDL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/platform/host_clock.h"
#include "output/platform/layer.h"

namespace kavlo::output::sdl {

// The window at the root of a tree: told when anything in the tree changes. Main thread.
class LayerTreeHost {
 public:
  virtual ~LayerTreeHost() = default;
  virtual void layerTreeChanged() = 0;
};

class SdlLayer final : public Layer {
 public:
  struct RunningAnimation {
    std::string key;
    OpacityAnimation animation;
    double beginTime = 0;  // host clock
  };

  // id: unique among the layers of the process (the factory numbers them).
  SdlLayer(const HostClock& clock, uint64_t id);
  ~SdlLayer() override;
  SdlLayer(const SdlLayer&) = delete;
  SdlLayer& operator=(const SdlLayer&) = delete;

  void setFrame(const Rect& frame) override;
  Rect frame() const override { return frame_; }
  void setAutoresizingMask(unsigned mask) override;
  void addSublayer(Layer& sublayer) override;
  void setBackgroundColor(std::optional<Color> color) override;
  void setVideoContent(VideoFrameSource* source, ContentGravity gravity) override;
  float opacity() const override { return opacity_; }
  void setOpacity(float opacity) override;
  std::optional<float> presentationOpacity() const override;
  void addOpacityAnimation(const std::string& key, const OpacityAnimation& animation) override;
  void removeAnimation(const std::string& key) override;
  bool hasAnimation(const std::string& key) const override;

  // What the compositor reads.
  uint64_t id() const { return id_; }
  const std::optional<Color>& backgroundColor() const { return background_; }
  VideoFrameSource* videoSource() const { return videoSource_; }
  const std::vector<SdlLayer*>& sublayers() const { return sublayers_; }
  SdlLayer* superlayer() const { return superlayer_; }
  // The opacity on screen for a picture shown at displayTime.
  float opacityAt(double displayTime) const;
  // Whether an animation is still running at displayTime.
  bool isAnimatingAt(double displayTime) const;
  // Drops animations that ended before hostTime.
  void removeEndedAnimations(double hostTime);
  // This layer took part in a drawn picture: presentationOpacity() is known from now on.
  void markPresented() { hasPresentation_ = true; }
  // Makes this layer the root of a tree hosted by host (null: no host).
  void setTreeHost(LayerTreeHost* host) { treeHost_ = host; }

 private:
  void detachFromSuperlayer();
  void changed();
  const RunningAnimation* runningAt(double time) const;

  const HostClock& clock_;
  uint64_t id_;
  Rect frame_;
  unsigned autoresizingMask_ = kAutoresizingNone;
  std::optional<Color> background_;
  VideoFrameSource* videoSource_ = nullptr;
  ContentGravity gravity_ = ContentGravity::kResizeAspectFill;
  float opacity_ = 1;
  std::vector<RunningAnimation> animations_;  // in the order added
  SdlLayer* superlayer_ = nullptr;
  std::vector<SdlLayer*> sublayers_;
  LayerTreeHost* treeHost_ = nullptr;
  bool hasPresentation_ = false;
};

class SdlLayerFactory final : public LayerFactory {
 public:
  explicit SdlLayerFactory(const HostClock& clock) : clock_(clock) {}
  std::unique_ptr<Layer> createLayer() override;
  std::unique_ptr<SdlLayer> createSdlLayer();

 private:
  const HostClock& clock_;
  uint64_t lastId_ = 0;
};

// Layers of this backend only; another backend's layer gives null.
SdlLayer* asSdlLayer(Layer& layer);

}  // namespace kavlo::output::sdl
