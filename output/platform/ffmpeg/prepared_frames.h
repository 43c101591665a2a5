// Pictures a prepared asset decoded ahead, so that an item made from the asset shows the picture
// at its first seek target on the next refresh instead of decoding up to it first. Two kinds of
// head: the start of the file and the segment starts the asset was told about (named heads), and
// the first pictures at each of the file's first keyframes (keyframe heads: a segment starting on
// a keyframe shows at once even when nobody named it).
//
// A head is the contiguous run of pictures from the first one at or after its target. A target
// from a head's own target up to its last picture is served with the head's pictures at or after
// that target; any other target gets nothing: never a picture from before the target.
//
// Bound (PreparedLimits): named heads of at most framesPerHead pictures spanning less than
// secondsPerHead, at most namedHeads of them (a newer one replaces the oldest after the start of
// the file); keyframe heads of at most framesPerKeyframeHead pictures, at most keyframeHeads of
// them; maxBytes for all of them together, where a named head pushes keyframe heads out to fit.
// release() drops every picture at once and refuses new ones. Thread-safe: the asset's loader adds
// heads, the main thread looks them up and releases them; one mutex guards the heads.
#pragma once

#include <mutex>
#include <vector>

#include "output/platform/ffmpeg/decode_channel.h"

namespace kavlo::output::ffmpeg {

struct PreparedLimits {
  // Named heads bridge the decode worker's run-up from the keyframe before them: 200 ms at 30 fps.
  size_t framesPerHead = 6;
  double secondsPerHead = 0.25;
  size_t namedHeads = 3;
  // Keyframe heads bridge only the worker's start on the keyframe itself.
  size_t framesPerKeyframeHead = 3;
  size_t keyframeHeads = 3;
  // 15 pictures of 1920x1080 in I420: the start of the file (6) and three keyframes (3 each).
  size_t maxBytes = size_t{48} << 20;
};

enum class HeadKind { kNamed, kKeyframe };

// How far one head may go: pictures, the media time they span, bytes.
struct HeadBound {
  size_t frames = 0;
  double seconds = 0;
  size_t bytes = 0;
};

// Whether next may follow head (pictures of one head, in order) within bound. Pure.
bool headHasRoom(const HeadBound& bound, const std::vector<DecodedFrame>& head,
                 const DecodedFrame& next);

class PreparedFrames {
 public:
  explicit PreparedFrames(PreparedLimits limits = {}) : limits_(limits) {}

  // Whether a head of kind for target is worth decoding (not released, room for it, no head held
  // serves target), and how far it may go: empty bound when not.
  HeadBound boundFor(double target, HeadKind kind) const;
  // Keeps frames (decoded from target, in order) as a head of kind, cut to its bound. Ignored
  // after release().
  void put(double target, HeadKind kind, std::vector<DecodedFrame> frames);
  // The pictures to show from target on; empty when no head serves target.
  std::vector<DecodedFrame> framesFor(double target) const;
  // Drops every picture now; later puts are ignored.
  void release();
  // Drops the keyframe heads now (the named ones stay).
  void dropKeyframeHeads();

  size_t bytes() const;
  size_t heads() const;

 private:
  struct Head {
    double target = 0;
    HeadKind kind = HeadKind::kNamed;
    std::vector<DecodedFrame> frames;
    size_t bytes = 0;
  };
  bool servedLocked(double target) const;
  size_t countLocked(HeadKind kind) const;
  // Bytes a head of kind may take: for a named head, keyframe heads count as free.
  size_t roomLocked(HeadKind kind) const;
  // Moves the head at it to dropped; the head after it.
  std::vector<Head>::iterator eraseLocked(std::vector<Head>::iterator it,
                                          std::vector<Head>& dropped);

  const PreparedLimits limits_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<Head> heads_;  // in the order they came
  size_t bytes_ = 0;
  bool released_ = false;
};

}  // namespace kavlo::output::ffmpeg
