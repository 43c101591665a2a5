// The frame probe of the FFmpeg backend: reads the attached item's media clock and hands over the
// newest frame due at an item time, remembering the last one handed over so that the same
// picture is not "new" twice. Taking a frame here leaves the compositor's view of it untouched.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "output/platform/playback_video_output.h"

namespace kavlo::output::ffmpeg {

class FfmpegPlayerItem;

class FfmpegVideoOutput : public VideoOutput {
 public:
  double itemTimeForHostTime(double hostTime) override;
  bool hasNewFrameForItemTime(double itemTime) override;
  ProbedFrame copyFrameForItemTime(double itemTime) override;

  // Called by the item on addOutput / removeOutput.
  void attachTo(const std::shared_ptr<FfmpegPlayerItem>& item) { item_ = item; }
  void detach() { item_.reset(); }
  bool isAttachedTo(const FfmpegPlayerItem* item) const;

 private:
  std::weak_ptr<FfmpegPlayerItem> item_;
  uint64_t lastHandedSerial_ = 0;  // 0: nothing handed over yet
};

}  // namespace kavlo::output::ffmpeg
