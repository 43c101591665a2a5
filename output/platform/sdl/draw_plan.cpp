/*
 * Flattens the layer tree into draw operations in one depth-first walk: a layer adds its fill or
 * its video frame before its sublayers are visited, so the order of ops is the painting order.
 * buildDrawPlan clears the plan, has Builder::visit walk down from the root, then searches the ops
 * from the top for one that hides what lies below. Origins and opacities accumulate on the way
 * down as doubles and are rounded to bytes only for an operation, so rounding errors do not add up
 * with depth.
 */
#include "output/platform/sdl/draw_plan.h"

#include <algorithm>
#include <cmath>

namespace kavlo::output::sdl {
namespace {

// The negated comparison also sends NaN to 0, so it never reaches lround. A unit of 0.5 gives
// lround(127.5) = 128.
uint8_t toByte(double unit) {
  if (!(unit > 0)) return 0;
  if (unit >= 1) return 255;
  return static_cast<uint8_t>(std::lround(unit * 255));
}

struct Builder {
  double displayTime;
  OutputGeometry geometry;
  DrawPlan& plan;

  // Layer y runs up from the bottom edge and pixel y down from the top, so the layer's upper edge,
  // y + height, is what gets flipped. With 100 points of output height and a scale of 2, a layer
  // at y 10 with height 20 starts at pixel row (100 - 30) × 2 = 140.
  PixelRect toPixels(double x, double y, double width, double height) const {
    const double scale = geometry.pixelsPerPoint;
    return PixelRect{static_cast<float>(x * scale),
                     static_cast<float>((geometry.heightPoints - (y + height)) * scale),
                     static_cast<float>(width * scale), static_cast<float>(height * scale)};
  }

  // originX and originY are the parent's position in the output, in points. For the root the
  // geometry replaces its own frame, while its opacity still counts.
  void visit(const SdlLayer& layer, double originX, double originY, double parentOpacity,
             bool isRoot) {
    plan.layers.push_back(const_cast<SdlLayer*>(&layer));
    const Rect frame = layer.frame();
    const double x = isRoot ? 0 : originX + frame.x;
    const double y = isRoot ? 0 : originY + frame.y;
    const double width = isRoot ? geometry.widthPoints : frame.width;
    const double height = isRoot ? geometry.heightPoints : frame.height;
    const double opacity = parentOpacity * layer.opacityAt(displayTime);
    // Set even at opacity 0, because a running fade can bring the layer into view without a change
    // to the tree.
    if (layer.isAnimatingAt(displayTime)) plan.dynamic = true;
    const PixelRect destination = toPixels(x, y, width, height);

    // Video first: an aspect-filled frame covers the whole layer, so where one shows, the
    // layer's background is hidden behind it. Leaving the background out then composites the
    // layer exactly as one group at its opacity (background and video blended separately would
    // darken what lies below: a crossfade would dip to black).
    std::shared_ptr<const VideoFrame> picture;
    VideoFrameSource* source = layer.videoSource();
    if (source) {
      plan.dynamic = true;
      // Asked whether or not the layer shows, so the source sees every picture.
      picture = source->frameForDisplay(displayTime);
      // An empty frame counts as no frame, so the background is drawn instead.
      if (picture && (picture->width <= 0 || picture->height <= 0)) picture.reset();
    }
    const bool visible = width > 0 && height > 0;
    if (const auto& color = layer.backgroundColor(); color && !picture) {
      DrawOp fill;
      fill.kind = DrawOp::Kind::kFill;
      fill.destination = destination;
      fill.red = toByte(color->red);
      fill.green = toByte(color->green);
      fill.blue = toByte(color->blue);
      fill.alpha = toByte(color->alpha * opacity);
      if (fill.alpha > 0 && visible) plan.ops.push_back(std::move(fill));
    }
    // Tests the rounded byte, so an opacity that would round to alpha 0 adds no operation.
    if (picture && visible && toByte(opacity) > 0) {
      DrawOp video;
      video.kind = DrawOp::Kind::kVideo;
      video.destination = destination;
      video.alpha = toByte(opacity);
      video.layerId = layer.id();
      video.source = source;
      video.frameSerial = picture->serial;
      video.sourceRect =
          aspectFillSource(picture->width, picture->height, destination.width, destination.height);
      // The move comes last because the serial and the size are read through picture above.
      video.frame = std::move(picture);
      plan.ops.push_back(std::move(video));
    }
    // Sublayers are visited even when this layer draws nothing: they are not clipped to it, and
    // their video sources still have to be asked.
    for (const SdlLayer* sublayer : layer.sublayers()) visit(*sublayer, x, y, opacity, false);
  }
};

bool coversOutput(const DrawOp& op, const OutputGeometry& geometry) {
  const double width = geometry.widthPoints * geometry.pixelsPerPoint;
  const double height = geometry.heightPoints * geometry.pixelsPerPoint;
  return op.alpha == 255 && op.destination.x <= 0 && op.destination.y <= 0 &&
         op.destination.x + op.destination.width >= width &&
         op.destination.y + op.destination.height >= height;
}

}  // namespace

// Serials are compared together with the layer and the source, so equal serials from two sources
// do not pass for the same picture.
bool DrawOp::operator==(const DrawOp& other) const {
  return kind == other.kind && destination == other.destination && red == other.red &&
         green == other.green && blue == other.blue && alpha == other.alpha &&
         layerId == other.layerId && source == other.source && frameSerial == other.frameSerial &&
         sourceRect == other.sourceRect;
}

// Destroying the operations also drops their shared hold on the video frames.
void DrawPlan::clear() {
  ops.clear();
  layers.clear();
  dynamic = false;
}

SourceRect aspectFillSource(int frameWidth, int frameHeight, double destinationWidth,
                            double destinationHeight) {
  if (frameWidth <= 0 || frameHeight <= 0 || !(destinationWidth > 0) || !(destinationHeight > 0)) {
    return SourceRect{0, 0, frameWidth, frameHeight};
  }
  // The larger ratio makes the frame cover both directions. A 1920 × 1080 frame in a 1000 × 1000
  // destination takes 1000 / 1080, which leaves a 1080 × 1080 part starting at x = (1920 - 1080) /
  // 2 = 420.
  const double scale = std::max(destinationWidth / frameWidth, destinationHeight / frameHeight);
  const int width =
      std::clamp(static_cast<int>(std::lround(destinationWidth / scale)), 1, frameWidth);
  const int height =
      std::clamp(static_cast<int>(std::lround(destinationHeight / scale)), 1, frameHeight);
  return SourceRect{(frameWidth - width) / 2, (frameHeight - height) / 2, width, height};
}

void buildDrawPlan(const SdlLayer& root, double displayTime, const OutputGeometry& geometry,
                   DrawPlan& plan) {
  plan.clear();
  Builder{displayTime, geometry, plan}.visit(root, 0, 0, 1, true);
  // What an opaque, full-output operation covers never shows.
  for (std::size_t i = plan.ops.size(); i-- > 1;) {
    // The scan ends at index 1 since nothing lies below index 0. The covering operation itself
    // stays: if index 3 of five covers, 3 and 4 remain.
    if (coversOutput(plan.ops[i], geometry)) {
      plan.ops.erase(plan.ops.begin(), plan.ops.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

}  // namespace kavlo::output::sdl
