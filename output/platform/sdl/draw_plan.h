// What one picture of the output window consists of, worked out from the layer tree.
//
// A draw plan lists, bottom to top, the rectangles to fill and the video frames to draw, each in
// device pixels with its final alpha (the product of the opacities on the way down the tree at the
// picture's display time). Two plans that compare equal show the same picture, which is how the
// window redraws only when the picture changes. Anything below an opaque operation that covers
// the whole output is left out. A layer's opacity applies to each of its operations; that equals
// compositing the layer as one group because a layer showing video draws no background (the
// aspect-filled frame hides it), and sublayers of a translucent layer do not overlap in the output
// window's tree. Building a plan asks every video layer's source for its frame, so
// that sources see every picture; it touches no SDL state. Main thread; the plan's vectors keep
// their capacity between pictures, so a steady picture allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "output/platform/sdl/sdl_layer.h"
#include "output/platform/video_frame.h"

namespace kavlo::output::sdl {

struct PixelRect {
  float x = 0;  // from the left edge of the output, y down from its top edge
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct SourceRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const SourceRect&) const = default;
};

struct DrawOp {
  enum class Kind { kFill, kVideo };
  Kind kind = Kind::kFill;
  PixelRect destination;
  uint8_t red = 0, green = 0, blue = 0;  // fills only
  uint8_t alpha = 255;                   // final alpha, opacities included
  // Video only: which layer and source, the frame to draw and the part of it that shows.
  uint64_t layerId = 0;
  const VideoFrameSource* source = nullptr;
  uint64_t frameSerial = 0;
  SourceRect sourceRect;
  std::shared_ptr<const VideoFrame> frame;  // not part of the comparison: the serial is

  bool operator==(const DrawOp& other) const;
};

struct DrawPlan {
  std::vector<DrawOp> ops;
  std::vector<SdlLayer*> layers;  // every layer of the tree, visible or not
  bool dynamic = false;           // holds video or a running animation: may change by itself

  void clear();
  bool samePicture(const DrawPlan& other) const { return ops == other.ops; }
};

struct OutputGeometry {
  double widthPoints = 0;  // the root layer's bounds
  double heightPoints = 0;
  double pixelsPerPoint = 1;
};

// The part of a frame of frameWidth × frameHeight pixels that fills a destination of the given
// size keeping the frame's aspect ratio: the overflow is cropped equally on both sides.
SourceRect aspectFillSource(int frameWidth, int frameHeight, double destinationWidth,
                            double destinationHeight);

// Fills plan (cleared first) with the picture of the tree under root at displayTime.
void buildDrawPlan(const SdlLayer& root, double displayTime, const OutputGeometry& geometry,
                   DrawPlan& plan);

}  // namespace kavlo::output::sdl
