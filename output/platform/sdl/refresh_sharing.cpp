#include "output/platform/sdl/refresh_sharing.h"

#include <algorithm>
#include <cmath>

namespace kavlo::output::sdl {
namespace {

// Longest step between two frames that is still one frame interval (a 4 fps clip).
constexpr double kLongestFrameInterval = 0.25;
// Rounding of the display times and timestamps compared (well under a microsecond).
constexpr double kTimeSlack = 1e-6;

// The same operation but for its alpha or, of a video, the frame it shows.
bool sameBesidesAlphaAndFrame(const DrawOp& next, const DrawOp& now) {
  return next.kind == now.kind && next.destination == now.destination && next.red == now.red &&
         next.green == now.green && next.blue == now.blue && next.layerId == now.layerId &&
         next.source == now.source && next.sourceRect == now.sourceRect;
}

}  // namespace

double frameInterval(double fromPts, double toPts) {
  const double step = toPts - fromPts;
  return step > 0 && step <= kLongestFrameInterval ? step : 0;
}

bool opacityStepsBetween(const DrawPlan& plan, double from, double to) {
  return std::any_of(plan.layers.begin(), plan.layers.end(), [from, to](const SdlLayer* layer) {
    if (!layer->isAnimatingAt(from) && !layer->isAnimatingAt(to)) return false;
    return std::lround(layer->opacityAt(from) * 255.0) != std::lround(layer->opacityAt(to) * 255.0);
  });
}

const RefreshSharing::LayerFrames* RefreshSharing::framesOf(uint64_t layerId) const {
  auto it = std::find_if(layers_.begin(), layers_.end(),
                         [layerId](const LayerFrames& f) { return f.layerId == layerId; });
  return it == layers_.end() ? nullptr : &*it;
}

bool RefreshSharing::holdBack(const DrawPlan& candidate, const DrawPlan& onScreen,
                              double displayTime, double period, bool stepsNext) {
  // The frames on screen were still their layers' frames one tick ago only when that tick ran.
  const bool consecutive = std::abs(displayTime - lastTick_ - period) < period / 4;
  lastTick_ = displayTime;
  if (heldLast_) {
    heldLast_ = false;
    return false;
  }
  if (!(period > 0) || !consecutive || candidate.ops.size() != onScreen.ops.size()) return false;
  bool changed = false;
  bool newFrame = false;
  for (std::size_t i = 0; i < candidate.ops.size(); ++i) {
    const DrawOp& next = candidate.ops[i];
    const DrawOp& now = onScreen.ops[i];
    if (next == now) continue;
    if (!sameBesidesAlphaAndFrame(next, now)) return false;
    changed = true;
    if (next.frameSerial == now.frameSerial) continue;
    // The new frame became due after the last tick; it is still the layer's frame on the next
    // one when the layer's frames come at least two ticks apart.
    const LayerFrames* frames = framesOf(next.layerId);
    if (!next.frame || frames == nullptr || frames->serial != now.frameSerial ||
        frameInterval(frames->pts, next.frame->ptsSeconds) < 2 * period - kTimeSlack) {
      return false;
    }
    newFrame = true;
  }
  if (!changed) return false;
  // Worth it only when the next tick draws anyway: another layer's next frame is due then, or an
  // opacity steps again (a new frame waits for it; an opacity step alone does not, so that a fade
  // over still pictures keeps every step).
  bool nextTickDraws = newFrame && stepsNext;
  const double nextTick = displayTime + period;
  for (std::size_t i = 0; i < onScreen.ops.size() && !nextTickDraws; ++i) {
    const DrawOp& op = onScreen.ops[i];
    if (op.kind != DrawOp::Kind::kVideo || candidate.ops[i].frameSerial != op.frameSerial) continue;
    const LayerFrames* f = framesOf(op.layerId);
    nextTickDraws = f != nullptr && f->serial == op.frameSerial && f->interval > 0 &&
                    std::abs(f->shownAt + f->interval - nextTick) < period / 2;
  }
  if (!nextTickDraws) return false;
  heldLast_ = true;
  ++heldBack_;
  return true;
}

void RefreshSharing::shown(const DrawPlan& plan, double displayTime) {
  heldLast_ = false;
  next_.clear();
  for (const DrawOp& op : plan.ops) {
    if (op.kind != DrawOp::Kind::kVideo || !op.frame) continue;
    const LayerFrames* before = framesOf(op.layerId);
    if (before != nullptr && before->serial == op.frameSerial) {
      next_.push_back(*before);
      continue;
    }
    LayerFrames entry;
    entry.layerId = op.layerId;
    entry.serial = op.frameSerial;
    entry.pts = op.frame->ptsSeconds;
    entry.shownAt = displayTime;
    entry.interval = before != nullptr ? frameInterval(before->pts, entry.pts) : 0;
    next_.push_back(entry);
  }
  std::swap(layers_, next_);
}

}  // namespace kavlo::output::sdl
