// Fewer full pictures while several videos play: a picture whose only change is one layer's new
// frame may wait one refresh when something else is due to change on that next refresh (another
// layer's next frame, or an opacity step of a running animation), so that both changes are drawn
// in one picture. Two 30 fps decks crossfading on a 60 Hz display whose frames fall on alternate
// refreshes then cost 30 pictures a second instead of 60; the deck that waits shows every frame
// one refresh later, each for as long as before.
//
// A frame waits only when it is certain to be the layer's frame on the next refresh too: the
// layer's frames come at least two refreshes apart (judged by the step from the frame on screen to
// the new one, which a seek or a loop seam breaks), so no frame is ever left unshown. A picture
// never waits twice in a row, and nothing else ever waits: a changed opacity, layout or fill, a
// new layer, a cut to another clip, a window shown or exposed, are drawn at once. What the decks
// report (their frame probes and media clocks) does not depend on what the window draws.
//
// Main thread; pure (no SDL), a few entries of state per video layer.
#pragma once

#include <cstdint>
#include <vector>

#include "output/platform/sdl/draw_plan.h"

namespace kavlo::output::sdl {

class RefreshSharing {
 public:
  // Whether candidate, the picture for displayTime, waits for the next refresh (one period later)
  // instead of replacing onScreen now. stepsNext: an opacity of the tree changes between
  // displayTime and the next refresh.
  bool holdBack(const DrawPlan& candidate, const DrawPlan& onScreen, double displayTime,
                double period, bool stepsNext);
  // plan (its frames still held) went on screen for displayTime.
  void shown(const DrawPlan& plan, double displayTime);
  // Pictures that waited a refresh so far.
  uint64_t heldBack() const { return heldBack_; }

 private:
  struct LayerFrames {
    uint64_t layerId = 0;
    uint64_t serial = 0;
    double pts = 0;
    double shownAt = 0;   // display time at which this frame first showed
    double interval = 0;  // from the frame before it to this one; 0: unknown
  };
  const LayerFrames* framesOf(uint64_t layerId) const;

  std::vector<LayerFrames> layers_;
  std::vector<LayerFrames> next_;  // reused while recording a shown picture
  double lastTick_ = 0;            // display time of the last tick asked about
  bool heldLast_ = false;
  uint64_t heldBack_ = 0;
};

// Whether the opacity of a layer of plan's tree changes on screen (in 255ths) from one display
// time to the other.
bool opacityStepsBetween(const DrawPlan& plan, double from, double to);

// The step between two frames that counts as their frame interval: forward and short (a seek, a
// loop seam or a gap in the stream is none). Seconds; 0 when there is none.
double frameInterval(double fromPts, double toPts);

}  // namespace kavlo::output::sdl
