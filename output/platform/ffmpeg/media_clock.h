// A player item's media clock: maps host time (seconds) to item time (seconds) at a rate.
//
// The clock is anchored at one (host time, item time) pair and advances at its rate from there.
// It can be held (while a seek waits for its first frame, or while playback is stalled): item
// time then stands still until it is released, from the host time of the release. Item time
// never runs past the end of the item once that is known, and never runs backwards for host
// times before the anchor. Pure value type, no clock of its own; main thread only.
#pragma once

#include <limits>

namespace kavlo::output::ffmpeg {

class MediaClock {
 public:
  double itemTime(double hostTime) const;
  double rate() const { return rate_; }
  bool held() const { return held_; }

  // Changes the rate from hostNow on; item time is continuous across the change.
  void setRate(double rate, double hostNow);
  // Moves the clock to itemTime at hostNow and forgets the end.
  void jumpTo(double itemTime, double hostNow);
  // Stops item time where it is at hostNow until release().
  void hold(double hostNow);
  // Lets item time run again from hostNow.
  void release(double hostNow);
  // Item time never passes seconds (the end of the item's last frame).
  void setEnd(double seconds) { end_ = seconds; }
  double end() const { return end_; }

 private:
  double anchorHost_ = 0;
  double anchorItem_ = 0;
  double rate_ = 0;
  bool held_ = false;
  double end_ = std::numeric_limits<double>::infinity();
};

}  // namespace kavlo::output::ffmpeg
