/*
 * Computes item time on demand from an anchor pair, which rate changes, jumps, holds and releases
 * move.
 */
#include "output/platform/ffmpeg/media_clock.h"

#include <algorithm>

namespace kavlo::output::ffmpeg {

double MediaClock::itemTime(double hostTime) const {
  double t = anchorItem_;
  if (!held_ && rate_ > 0 && hostTime > anchorHost_) t += (hostTime - anchorHost_) * rate_;
  return std::min(t, end_);
}

void MediaClock::setRate(double rate, double hostNow) {
  // Must be read before rate_ changes: anchored at 10 s with rate 1, a change four seconds later
  // anchors at 14 s.
  anchorItem_ = itemTime(hostNow);
  anchorHost_ = hostNow;
  rate_ = rate;
}

void MediaClock::jumpTo(double itemTime, double hostNow) {
  anchorItem_ = itemTime;
  anchorHost_ = hostNow;
  end_ = std::numeric_limits<double>::infinity();
}

void MediaClock::hold(double hostNow) {
  if (held_) return;
  anchorItem_ = itemTime(hostNow);
  anchorHost_ = hostNow;
  held_ = true;
}

void MediaClock::release(double hostNow) {
  if (!held_) return;
  anchorHost_ = hostNow;
  held_ = false;
}

}  // namespace kavlo::output::ffmpeg
