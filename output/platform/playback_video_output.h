// The frame probe ("video output") attached to a player item: maps a host time to the item's
// time and hands over the newest decoded frame due at that item time together with its display
// time. The decks use it only to measure which decoded frames become available at each display
// refresh; what the window shows comes from the player's VideoFrameSource, and handing a frame
// out here does not take it away from the compositor.
//
// Every method is called on the main thread only, never blocks (no waiting for the decoder) and
// cannot fail: missing values are reported as NaN / false / null.
#pragma once

#include <memory>

#include "output/platform/playback_types.h"
#include "output/platform/video_frame.h"

namespace kavlo::output {

struct ProbedFrame {
  std::shared_ptr<const VideoFrame> frame;  // null when no frame was handed over
  double displayTime = kInvalidTime;  // item seconds at which the frame is shown; NaN if unknown
};

class VideoOutput {
 public:
  virtual ~VideoOutput() = default;

  // The item time (seconds) that the attached item's media clock shows at hostTime (host clock
  // seconds). NaN while the output is not attached to an item, or the item has no media clock
  // yet (nothing loaded).
  virtual double itemTimeForHostTime(double hostTime) = 0;

  // True when a decoded frame due at itemTime exists that this output has not handed over yet
  // (copyFrameForItemTime has not returned it). False when detached, for a NaN itemTime, or when
  // the newest due frame was already handed over.
  virtual bool hasNewFrameForItemTime(double itemTime) = 0;

  // Hands over the newest decoded frame due at itemTime and marks it as handed over. The caller
  // owns the returned reference and may drop it at once. Returns a null frame (and NaN) when
  // nothing is due, when detached, or for a NaN itemTime.
  virtual ProbedFrame copyFrameForItemTime(double itemTime) = 0;
};

}  // namespace kavlo::output
