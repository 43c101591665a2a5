// Layers: the output window's tiny compositing tree.
//
// A layer has a frame in its superlayer's coordinates (points, bottom-left origin), an optional
// background colour, optional video content, a model opacity and keyed opacity animations. Later
// sublayers draw above earlier ones; opacity blends a layer (and its sublayers) over what lies
// below. The compositor evaluates every running animation at the display time of the picture it
// draws; presentationOpacity() is that on-screen value now. Layers never animate implicitly:
// setOpacity() shows at the next picture unless an animation runs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "output/platform/geometry.h"
#include "output/platform/video_frame.h"

namespace kavlo::output {

// Autoresizing bits: a layer with both follows its superlayer's size (keeps its margins).
enum AutoresizingMask : unsigned {
  kAutoresizingNone = 0,
  kAutoresizingWidthSizable = 2,
  kAutoresizingHeightSizable = 16,
};

enum class ContentGravity {
  kResizeAspectFill,  // fill the layer, keep the aspect ratio, crop what overflows
};

enum class TimingFunction {
  kEaseInEaseOut,  // cubic Bezier with control points (0.42, 0), (0.58, 1)
};

struct OpacityAnimation {
  float fromValue = 0;
  float toValue = 1;
  double durationSeconds = 0;  // host-clock seconds
  TimingFunction timing = TimingFunction::kEaseInEaseOut;
};

// Every method: main thread only; never blocks; never fails.
class Layer {
 public:
  // Destroying a layer detaches it from its superlayer and detaches its sublayers from it.
  virtual ~Layer() = default;

  virtual void setFrame(const Rect& frame) = 0;
  virtual Rect frame() const = 0;
  // AutoresizingMask bits; applied whenever the superlayer's size changes.
  virtual void setAutoresizingMask(unsigned mask) = 0;
  // Appends sublayer on top of this layer's existing sublayers; moves it if it had another
  // superlayer. Not owned: the caller keeps it alive (see the destructor for the other case).
  virtual void addSublayer(Layer& sublayer) = 0;
  // None draws nothing behind the content (transparent).
  virtual void setBackgroundColor(std::optional<Color> color) = 0;
  // Video drawn over the background, asked for its frame at the display time of every picture.
  // Not owned: the source must outlive its use here, or be replaced by null first. Null removes it.
  virtual void setVideoContent(VideoFrameSource* source, ContentGravity gravity) = 0;

  // Model opacity, 0 to 1 (values outside are clamped by the layer).
  virtual float opacity() const = 0;
  virtual void setOpacity(float opacity) = 0;
  // The opacity on screen now: the running animation evaluated at the host clock now, or the model
  // opacity when none runs. None while the layer has no presentation yet (it was never part of a
  // window's tree that drew a picture); callers then use opacity().
  virtual std::optional<float> presentationOpacity() const = 0;

  // Starts an opacity animation now (host clock), replacing any animation under the same key. It
  // overrides the model opacity on screen while it runs and is removed when it ends, after which
  // the model opacity shows.
  virtual void addOpacityAnimation(const std::string& key, const OpacityAnimation& animation) = 0;
  // Stops the animation under key at once; nothing when there is none.
  virtual void removeAnimation(const std::string& key) = 0;
  // Whether an animation under key is registered (running, not yet ended).
  virtual bool hasAnimation(const std::string& key) const = 0;
};

// Creates layers that are not yet part of any window. Main thread; never fails.
class LayerFactory {
 public:
  virtual ~LayerFactory() = default;
  // A plain layer: frame zero, no background, opacity 1, no content. Owned by the caller.
  virtual std::unique_ptr<Layer> createLayer() = 0;
};

}  // namespace kavlo::output
