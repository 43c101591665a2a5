// A video source that always shows the same I420 frame of one colour (BT.601, limited range, as
// the renderer decodes frames up to 576 lines), for tests of what the compositor draws.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "output/platform/video_frame.h"

namespace kavlo::output::sdl {

// Builds its one frame in the constructor and returns that same shared pointer for every display
// time, so neither the pixels nor the serial change between calls. The planes lie one after
// another in a single byte vector, which the frame holds through its storage member, so a frame
// outlives the source that made it.
class I420Still : public VideoFrameSource {
 public:
  I420Still(int width, int height, int red, int green, int blue) {
    const double r = red, g = green, b = blue;
    // Pure red (255, 0, 0) gives y = 81, u = 90 and v = 240.
    const auto y =
        static_cast<uint8_t>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255));
    const auto u =
        static_cast<uint8_t>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255));
    const auto v =
        static_cast<uint8_t>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255));
    // Rounded up so that an odd size keeps chroma for its last column and row: width 5 gives 3.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    bytes->assign(static_cast<std::size_t>(width * height), y);
    bytes->insert(bytes->end(), static_cast<std::size_t>(chromaWidth * chromaHeight), u);
    bytes->insert(bytes->end(), static_cast<std::size_t>(chromaWidth * chromaHeight), v);
    auto frame = std::make_shared<VideoFrame>();
    frame->format = VideoFrame::Format::kI420;
    frame->width = width;
    frame->height = height;
    // Plane pointers are taken only after the last insert, because growing the vector may move its
    // bytes.
    frame->planes[0] = bytes->data();
    frame->planes[1] = bytes->data() + width * height;
    frame->planes[2] = frame->planes[1] + chromaWidth * chromaHeight;
    frame->pitches[0] = width;
    frame->pitches[1] = chromaWidth;
    frame->pitches[2] = chromaWidth;
    frame->serial = 1;
    frame->storage = bytes;
    frame_ = frame;
  }

  std::shared_ptr<const VideoFrame> frameForDisplay(double) override { return frame_; }

 private:
  std::shared_ptr<const VideoFrame> frame_;
};

}  // namespace kavlo::output::sdl
