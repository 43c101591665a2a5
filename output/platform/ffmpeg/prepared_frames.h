// Pictures a prepared asset decoded ahead: the first pictures at a few start points of its file
// (the start of the file, and each segment start the asset was told about), so that an item made
// from the asset shows the picture at its first seek target on the next refresh instead of
// decoding up to it first.
//
// A head is the contiguous run of pictures from the first one at or after its target. A target
// from a head's own target up to its last picture is served with the head's pictures at or after
// that target; any other target gets nothing: never a picture from before the target.
//
// Bound (PreparedLimits): at most maxHeads heads, each of at most framesPerHead pictures spanning
// less than secondsPerHead, and maxBytes for all of them together; release() drops every picture
// at once and refuses new ones. Thread-safe: the asset's loader adds heads, the main thread looks
// them up and releases them; one mutex guards the heads.
#pragma once

#include <mutex>
#include <vector>

#include "output/platform/ffmpeg/decode_channel.h"

namespace kavlo::output::ffmpeg {

struct PreparedLimits {
  size_t maxHeads = 3;
  size_t framesPerHead = 8;
  double secondsPerHead = 0.25;
  // 24 pictures of 1920x1080 in I420; at that size three heads of 8 fit.
  size_t maxBytes = size_t{80} << 20;
};

// Whether next may follow head (pictures of one head, in order) within limits, given bytesLeft
// of the budget. Pure.
bool headHasRoom(const PreparedLimits& limits, const std::vector<DecodedFrame>& head,
                 const DecodedFrame& next, size_t bytesLeft);

class PreparedFrames {
 public:
  explicit PreparedFrames(PreparedLimits limits = {}) : limits_(limits) {}

  const PreparedLimits& limits() const { return limits_; }
  // Whether a head for target is worth decoding: not released, a head slot and some budget free,
  // and no head held already serves target.
  bool wants(double target) const;
  // Keeps frames (decoded from target, in order) as the head for target, cut to the limits and
  // the budget left. Ignored after release().
  void put(double target, std::vector<DecodedFrame> frames);
  // The pictures to show from target on; empty when no head serves target.
  std::vector<DecodedFrame> framesFor(double target) const;
  // Drops every picture now; later puts are ignored.
  void release();

  size_t bytes() const;
  size_t heads() const;
  // Budget left for one more head (0 when released or every slot is taken).
  size_t bytesLeft() const;

 private:
  struct Head {
    double target = 0;
    std::vector<DecodedFrame> frames;
  };
  bool servesLocked(const Head& head, double target) const;
  size_t bytesLeftLocked() const;

  const PreparedLimits limits_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<Head> heads_;
  size_t bytes_ = 0;
  bool released_ = false;
};

}  // namespace kavlo::output::ffmpeg
