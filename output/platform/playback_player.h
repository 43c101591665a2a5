// A player: plays one item at a time with a media clock (rate 0 or 1) that maps host time to item
// time, exact seeks, a periodic time observer on the main loop, and the VideoFrameSource that
// shows its frames in a video layer. One player per deck. Video only: a player has no sound
// (setMuted(true) is what the decks ask for; backends do not decode audio at all).
//
// Every method is called on the main thread only and never blocks: seeks, item changes and
// rate changes take effect asynchronously on the backend's workers, but what the methods below
// report (rate, current time, current item) reflects the request at once. Nothing here fails.
#pragma once

#include <functional>
#include <memory>

#include "output/platform/playback_item.h"
#include "output/platform/playback_types.h"
#include "output/platform/video_frame.h"

namespace kavlo::output {

class Player {
 public:
  virtual ~Player() = default;

  virtual void setMuted(bool muted) = 0;
  // Default kPause; the decks set kNone (the item ends, the last frame stays, nothing happens).
  virtual void setActionAtItemEnd(ActionAtItemEnd action) = 0;
  // false: playImmediatelyAtRate starts the clock at once, even before frames are decoded (a late
  // frame then shows as a stall); true lets a backend wait for a buffer first.
  virtual void setAutomaticallyWaitsToMinimizeStalling(bool waits) = 0;

  // Makes item the current item (the player keeps a shared reference), replacing and releasing
  // the previous one; null drops the current item (the source then shows nothing). The rate is
  // kept. The new item's time starts at 0 until a seek.
  virtual void replaceCurrentItem(std::shared_ptr<PlayerItem> item) = 0;
  // The current item, or null when there is none.
  virtual std::shared_ptr<PlayerItem> currentItem() const = 0;

  // Starts the media clock at rate (the decks use 1.0) from the current time, at once.
  virtual void playImmediatelyAtRate(double rate) = 0;
  // Rate 0; the time stays where it is.
  virtual void pause() = 0;
  // 0 while paused; above 0 means playing. Reflects the last play/pause request, except that it
  // is 0 while the current item cannot play (its file could not be opened as video): such an
  // item does not play, whatever was requested.
  virtual double rate() const = 0;

  // The current item time in seconds; NaN without an item or before the item is open.
  virtual double currentTime() const = 0;

  // Moves the media clock to seconds (item time) and drops every frame decoded for the old time.
  // With both tolerances 0 the seek is exact: the first frame shown is the first frame whose
  // presentation time is at or after seconds. currentTime() answers seconds at once. No
  // completion is reported. Without an item, nothing happens.
  virtual void seekToTime(double seconds, double toleranceBeforeSeconds,
                          double toleranceAfterSeconds) = 0;

  // Tells the player that its owner loops the current item from startSeconds to endSeconds: a
  // periodic time observer of the owner seeks back to startSeconds once the time reaches the end.
  // A backend may then show the start frame for display times at or past endSeconds before that
  // seek arrives, and get the start decoded again during the segment's tail; times, seeks and
  // observers behave as without it. replaceCurrentItem forgets the segment. Default: ignored.
  virtual void setLoopSegment(double startSeconds, double endSeconds) {
    (void)startSeconds;
    (void)endSeconds;
  }

  // Calls callback(currentItemTime) on the main loop every intervalSeconds of host time while the
  // rate is above 0 (a backend may also call it after seeks and rate changes). Returns a token
  // (never kNoObserver).
  virtual ObserverToken addPeriodicTimeObserver(double intervalSeconds,
                                                std::function<void(double itemTime)> callback) = 0;
  // Removes the observer; after it returns the callback is never called again (also not for a
  // call already posted to the main loop). An unknown token is ignored.
  virtual void removeTimeObserver(ObserverToken token) = 0;

  // The frames of this player for the compositor: a deck's video layer shows this source. It
  // lives as long as the player (the player keeps it; callers may share it) and shows whatever
  // the current item decodes, or nothing without an item.
  virtual std::shared_ptr<VideoFrameSource> videoFrameSource() = 0;
};

}  // namespace kavlo::output
