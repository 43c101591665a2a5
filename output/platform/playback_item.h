// A player item: one media file opened for playback (from a path or from a prepared Asset), the
// frame probes attached to it, its access log and its playback-stalled notification.
//
// Every method is called on the main thread only and never blocks (opening and decoding happen
// on the backend's workers). Making an item cannot fail: a file that cannot be opened or decoded
// yields an item that never produces a frame and does not play (the player's time then stays
// put and, once the backend has found out, its rate is 0), and nothing is reported about it here.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "output/platform/playback_types.h"
#include "output/platform/playback_video_output.h"

namespace kavlo::output {

class PlayerItem {
 public:
  virtual ~PlayerItem() = default;

  // Upper bound, in seconds of media time, of what the backend decodes ahead of the media clock.
  // The decks set 2.0. A backend may buffer less (e.g. to cap memory), never more.
  virtual void setPreferredForwardBufferDuration(double seconds) = 0;

  // Attaches a frame probe. The item keeps a shared reference until removeOutput. Adding the same
  // output twice is a no-op.
  virtual void addOutput(std::shared_ptr<VideoOutput> output) = 0;
  // Detaches a frame probe; its itemTimeForHostTime then answers NaN. Removing an output that is
  // not attached is a no-op.
  virtual void removeOutput(const std::shared_ptr<VideoOutput>& output) = 0;

  // A copy of the access log's events, oldest first, newest last; empty when the item has no log
  // yet. Called about every 3 seconds, so the copy is cheap enough.
  virtual std::vector<AccessLogEvent> accessLogEvents() const = 0;

  // Registers for the playback-stalled notification of this item: posted when a frame is due for
  // display and has not been decoded. The callback runs on the main thread, through the main
  // loop, never from inside a call into the item. Returns a token (never kNoObserver).
  virtual ObserverToken addPlaybackStalledObserver(std::function<void()> callback) = 0;
  // Unregisters; after it returns the callback is never called again (also not for a
  // notification already posted). An unknown token is ignored.
  virtual void removePlaybackStalledObserver(ObserverToken token) = 0;
};

}  // namespace kavlo::output
