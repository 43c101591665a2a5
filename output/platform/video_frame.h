// Decoded video frames as they pass from a deck's player to the compositor.
//
// The player (playback backend) decodes on its own worker and keeps a bounded queue of frames;
// the compositor (window backend) asks the player's VideoFrameSource, on the main thread at every
// redraw, for the frame to show at the display time of the picture being drawn, and uploads it
// as a texture. Frames are immutable once published and shared: a frame stays valid for as long as
// anyone holds its pointer, so a decoder may recycle nothing that is still held.
#pragma once

#include <cstdint>
#include <memory>

namespace kavlo::output {

struct VideoFrame {
  enum class Format { kI420, kNV12 };
  Format format = Format::kI420;
  int width = 0;   // pixels
  int height = 0;  // pixels
  // Plane pointers and line pitches in bytes: I420 uses three planes (Y, U, V), NV12 two (Y, UV).
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int pitches[3] = {0, 0, 0};
  double ptsSeconds = 0;  // presentation time on the item's own timeline
  uint64_t serial = 0;    // grows with every new frame a source hands out; equal means same picture
  std::shared_ptr<const void> storage;  // keeps the plane memory alive
};

// What the compositor draws for a video layer. Called on the main thread only; never blocks.
class VideoFrameSource {
 public:
  virtual ~VideoFrameSource() = default;
  // The frame to show for a picture displayed at displayHostTime (host clock seconds), or null
  // when the source has nothing to show (no item, nothing decoded yet): the layer then shows its
  // background.
  virtual std::shared_ptr<const VideoFrame> frameForDisplay(double displayHostTime) = 0;
};

}  // namespace kavlo::output
