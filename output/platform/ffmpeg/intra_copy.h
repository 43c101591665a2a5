// A compact intra-coded copy of the start of a prepared clip, so that a start nobody named ahead,
// between two keyframes, shows its picture at once instead of after the run-up from the keyframe
// before it (a chain of reference pictures that no number of threads decodes in under about
// 100 ms at 1080p).
//
// While the clip is prepared, its loader decodes the file from the start once more and keeps every
// picture as one JPEG (intra_codec.h), group of pictures by group of pictures (a keyframe and the
// pictures up to the next one). A start inside a complete group, past its keyframe, is served from
// the copy: the decode worker decodes the copied pictures from the first one at or after the start
// up to the next keyframe, and the clip's own decoder takes over at that keyframe, which needs
// nothing decoded before it. A start in the group the copy is still making (or stopped in) is
// served as far as the copy goes, while the decoder runs up behind it. A start on a keyframe, or
// past what the copy holds, takes the decoder's own path as before.
//
// Bound: maxBytes per clip and maxTotalBytes for every copy of the process together (a shared
// counter); a picture that does not fit ends the copy (the pictures before it stay). A newer
// "prepare" releases the older clip's copy (release(): its memory goes at once, later additions are
// refused). Thread-safe: the loader adds pictures while decode workers read spans; one mutex guards
// the pictures, which are shared read-only once added.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ffmpeg/handles.h"
#include "output/platform/ffmpeg/intra_copy_limits.h"

namespace kavlo::output::ffmpeg {

// One copied picture: its JPEG (null where the encoder failed on it) and what the source said of
// it.
struct CopiedPicture {
  kavlo::ffmpeg::PacketHandle jpeg;
  double ptsSeconds = 0;
  double durationSeconds = 0;
  bool keyframe = false;  // the source picture is a keyframe (a group starts here)
  int width = 0;          // the source's size, shown at (the JPEG may be coded smaller; 0: its own)
  int height = 0;
  size_t bytes() const { return jpeg != nullptr ? static_cast<size_t>(jpeg->size) : 0; }
};

// handOverAt of a span that reaches the end of the stream.
inline constexpr double kCopyReachesTheEnd = std::numeric_limits<double>::infinity();

// What the copy holds for a start: its pictures from the first one at or after the start up to
// the next keyframe, where the clip's decoder takes over (handOverAt), or up to the end of the
// stream (handOverAt kCopyReachesTheEnd), or as far as the copy goes when it ends before the next
// keyframe (handOverAt NaN: the decoder runs up to the picture after the span from the keyframe
// before the start, while the span's pictures show). No pictures: the copy does not serve the
// start.
struct CopySpan {
  std::vector<std::shared_ptr<const CopiedPicture>> pictures;
  double handOverAt = 0;
};

class IntraCopy {
 public:
  // total counts the bytes of every copy of the process (shared by them); null: this one alone.
  explicit IntraCopy(IntraCopyLimits limits = {},
                     std::shared_ptr<std::atomic<size_t>> total = nullptr);
  ~IntraCopy();
  IntraCopy(const IntraCopy&) = delete;
  IntraCopy& operator=(const IntraCopy&) = delete;

  // ---- the loader ----
  // Adds the next picture in presentation order; a keyframe completes the group before it.
  // False when it does not fit the bounds (or could not be encoded: no JPEG), or after release():
  // the copy is then final.
  bool add(CopiedPicture picture);
  // The stream ended after the last picture added: its group is complete, the copy final.
  void finishStream();
  // Drops the pictures of the group not complete yet (before a pass that resumes at its keyframe).
  void dropOpenGroup();
  // Where the next pass starts: the keyframe after the complete groups (0 at first).
  double resumeAt() const;
  // Whether nothing more is added: the stream ended, the bound was reached or it was released.
  bool final() const;

  // ---- decode workers ----
  CopySpan spanFor(double target) const;

  // Drops every picture now; later additions are refused.
  void release();
  size_t bytes() const;
  // Pictures held, and the media time they cover from the start.
  size_t pictures() const;
  double coveredSeconds() const;

 private:
  void dropFromLocked(size_t index);

  const IntraCopyLimits limits_;
  const std::shared_ptr<std::atomic<size_t>> total_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<std::shared_ptr<const CopiedPicture>> pictures_;
  size_t complete_ = 0;     // pictures_[0, complete_) are complete groups
  double completeEnd_ = 0;  // the keyframe after them (or the end of the stream)
  bool streamEnded_ = false;
  bool final_ = false;
  size_t bytes_ = 0;
};

}  // namespace kavlo::output::ffmpeg
