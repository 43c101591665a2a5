/*
 * Paints a draw plan into the window's own surface on the CPU. paint() tries to mix two covering
 * video frames in one pass, prepares the remaining operations, then walks them from bottom to top,
 * converting frames straight into the target or composing runs of prepared pixels. When
 * pixelLayoutOf() knows the target's byte order, the painter scales in YUV and converts by itself;
 * otherwise SDL converts. Per-layer caches keep scaled frames and converted pictures between draws
 * until releaseUnused() drops them. The compositor's draw() has to precede present(), which
 * updates the window only if draw() got a surface.
 */
#include "output/platform/sdl/surface_compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "output/platform/sdl/pixel_rows.h"

namespace kavlo::output::sdl {
namespace {

// Lines converted at a time: the repacked band (about 46 kB at 1920 pixels) stays in the cache.
constexpr int kBandLines = 16;

// The edges are rounded, not the size, so rectangles that share an edge still meet without a gap
// or overlap. With x 10.4 and width 10.2 the box runs from 10 to 21, since the right edge is 20.6.
PixelBox boxOf(const PixelRect& rect) {
  return PixelBox{static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
                  static_cast<int>(std::lround(rect.x + rect.width)),
                  static_cast<int>(std::lround(rect.y + rect.height))};
}

// A box outside the target comes back with a width or height of 0 or less: 2000 to 2100 on a
// target 1920 wide becomes 2000 to 1920. Callers have to test for that.
PixelBox clipped(const PixelBox& box, const SDL_Surface* target) {
  return PixelBox{std::max(box.x0, 0), std::max(box.y0, 0), std::min(box.x1, target->w),
                  std::min(box.y1, target->h)};
}

// Valid for surfaces with 4 bytes per pixel only. The pitch is used because a line may be longer
// in memory than its pixels, and the offsets are widened before multiplying so that they cannot
// overflow an int.
uint8_t* pixelAt(SDL_Surface* surface, int x, int y) {
  return static_cast<uint8_t*>(surface->pixels) + static_cast<std::ptrdiff_t>(y) * surface->pitch +
         static_cast<std::ptrdiff_t>(x) * 4;
}

bool coversTarget(const DrawOp& op, const SDL_Surface* target) {
  const PixelBox box = boxOf(op.destination);
  return box.x0 <= 0 && box.y0 <= 0 && box.x1 >= target->w && box.y1 >= target->h;
}

// Computes value * alpha / 255, rounded, without a division. For 200 at alpha 128: t is 25728, t
// >> 8 is 100, and 25828 >> 8 gives 100. At alpha 255 the value comes back unchanged.
uint8_t scaled(uint8_t value, uint8_t alpha) {
  const unsigned t = value * alpha + 128u;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

bool isBlackCover(const DrawOp& op, const SDL_Surface* target) {
  return op.kind == DrawOp::Kind::kFill && op.alpha == 255 && op.red == 0 && op.green == 0 &&
         op.blue == 0 && coversTarget(op, target);
}

// SDL picks its YUV matrix by the size of what it converts; a cropped region of an HD frame must
// still be read as the HD frame it is, the way a GPU renderer reads the whole texture.
class YuvModeForFrame {
 public:
  explicit YuvModeForFrame(const VideoFrame& frame) : previous_(SDL_GetYUVConversionMode()) {
    // SDL keeps this mode as one global setting, so the destructor restores the earlier one on
    // every way out of the caller's scope.
    SDL_SetYUVConversionMode(SDL_GetYUVConversionModeForResolution(frame.width, frame.height));
  }
  ~YuvModeForFrame() { SDL_SetYUVConversionMode(previous_); }
  YuvModeForFrame(const YuvModeForFrame&) = delete;
  YuvModeForFrame& operator=(const YuvModeForFrame&) = delete;

 private:
  SDL_YUV_CONVERSION_MODE previous_;
};

// NV12 interleaves U and V in plane 1, so plane 2 is required only for the planar format.
bool hasPlanes(const VideoFrame& frame) {
  return frame.planes[0] != nullptr && frame.planes[1] != nullptr &&
         (frame.format == VideoFrame::Format::kNV12 || frame.planes[2] != nullptr);
}

// Line y of frame from pixel x on (x and y even, inside the frame).
YuvLine yuvLineOf(const VideoFrame& frame, int x, int y) {
  YuvLine line;
  line.y = frame.planes[0] + static_cast<std::ptrdiff_t>(y) * frame.pitches[0] + x;
  const std::ptrdiff_t chromaLine = static_cast<std::ptrdiff_t>(y / 2) * frame.pitches[1];
  if (frame.format == VideoFrame::Format::kNV12) {
    // Two pixels share a two-byte U and V pair, so the byte offset equals x itself: pixel 6 starts
    // at byte 6 here, but at byte 3 of each plane in the planar case.
    line.u = frame.planes[1] + chromaLine + x;
    line.v = line.u + 1;
    line.chromaStep = 2;
  } else {
    line.u = frame.planes[1] + chromaLine + x / 2;
    line.v = frame.planes[2] + static_cast<std::ptrdiff_t>(y / 2) * frame.pitches[2] + x / 2;
    line.chromaStep = 1;
  }
  return line;
}

}  // namespace

std::optional<PixelLayout> pixelLayoutOf(Uint32 format) {
  int bits = 0;
  Uint32 masks[4] = {0, 0, 0, 0};
  if (SDL_PixelFormatEnumToMasks(format, &bits, &masks[0], &masks[1], &masks[2], &masks[3]) !=
          SDL_TRUE ||
      bits != 32 || SDL_BYTESPERPIXEL(format) != 4) {
    return std::nullopt;
  }
  // The byte in memory a whole-byte mask covers (pixels are native-endian 32-bit words).
  auto byteOf = [](Uint32 mask) -> int {
    for (int shift = 0; shift < 32; shift += 8) {
      // The mask 0x00ff0000 matches at shift 16: byte 2 in memory on a little-endian machine, byte
      // 1 on a big-endian one.
      if (mask == (0xffu << shift)) {
        return SDL_BYTEORDER == SDL_LIL_ENDIAN ? shift / 8 : 3 - shift / 8;
      }
    }
    // A channel that does not fill exactly one byte, such as one of 10 bits, ends here, and the
    // format is then left to SDL.
    return -1;
  };
  const int red = byteOf(masks[0]), green = byteOf(masks[1]), blue = byteOf(masks[2]);
  if (red < 0 || green < 0 || blue < 0 || red == green || red == blue || green == blue) {
    return std::nullopt;
  }
  PixelLayout layout;
  layout.redByte = static_cast<uint8_t>(red);
  layout.greenByte = static_cast<uint8_t>(green);
  layout.blueByte = static_cast<uint8_t>(blue);
  // The four byte positions add up to 6, so the remaining one follows by subtraction: red 2, green
  // 1 and blue 0 leave 3.
  layout.otherByte = static_cast<uint8_t>(6 - red - green - blue);
  layout.other = 0xff;
  return layout;
}

// Takes SDL's own choice for the size, so the painter's conversion and SDL's use the same matrix.
// Pass the original frame, not a scaled copy, whose size could select another standard.
YuvStandard yuvStandardFor(const VideoFrame& frame) {
  switch (SDL_GetYUVConversionModeForResolution(frame.width, frame.height)) {
    case SDL_YUV_CONVERSION_JPEG:
      return YuvStandard::kFullRange;
    case SDL_YUV_CONVERSION_BT601:
      return YuvStandard::kBt601;
    default:
      return YuvStandard::kBt709;
  }
}

bool SurfacePainter::convertInto(const VideoFrame& frame, YuvStandard standard, FrameRegion region,
                                 Uint32 format, uint8_t* pixels, int pitch, PixelStore store) {
  // The clamped region may be smaller than the one asked for, and just that much is written. A
  // caller that needs every pixel covered has to check the size itself.
  region = clampFrameRegion(frame, region);
  if (region.width == 0 || region.height == 0) return false;
  if (const PixelLayout* layout = layoutOf(format)) {
    if (!hasPlanes(frame)) return false;
    const YuvMatrix matrix = yuvMatrix(standard);
    for (int line = 0; line < region.height; ++line) {
      convertYuvLine(yuvLineOf(frame, region.x, region.y + line), region.width, matrix, *layout,
                     pixels + static_cast<std::ptrdiff_t>(line) * pitch, store);
    }
    ++conversions_;
    return true;
  }
  const Uint32 yuvFormat =
      frame.format == VideoFrame::Format::kNV12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_IYUV;
  YuvModeForFrame mode(frame);
  // A region of 1080 lines takes 68 bands, the last with 8 lines. The even band height keeps each
  // band at the start of a chroma line whenever the region starts at one.
  for (int line = 0; line < region.height; line += kBandLines) {
    const FrameRegion band{region.x, region.y + line, region.width,
                           std::min(kBandLines, region.height - line)};
    const FrameRegion packed = packFrameRegion(frame, band, packed_);
    if (packed.width == 0 || packed.height == 0) return false;
    if (SDL_ConvertPixels(packed.width, packed.height, yuvFormat, packed_.data(), packed.width,
                          format, pixels + static_cast<std::ptrdiff_t>(line) * pitch, pitch) != 0) {
      // Earlier bands are already written at this point, so on failure the destination may hold
      // part of the new picture.
      return false;
    }
  }
  ++conversions_;
  return true;
}

// Remembers the answer for the last format, including a negative one. The returned pointer refers
// to layout_, whose content changes as soon as another format is asked for.
const PixelLayout* SurfacePainter::layoutOf(Uint32 format) {
  if (format != layoutFormat_) {
    layoutFormat_ = format;
    const std::optional<PixelLayout> layout = pixelLayoutOf(format);
    hasLayout_ = layout.has_value();
    if (layout) layout_ = *layout;
  }
  return hasLayout_ ? &layout_ : nullptr;
}

bool SurfacePainter::convert(const DrawOp& op, SDL_Surface* picture) {
  const VideoFrame& frame = *op.frame;
  const Uint32 format = picture->format->format;
  if (layoutOf(format)) {
    YuvSource source;
    // With a known layout the frame is brought to the picture's size in YUV first, so the
    // conversion to RGB touches exactly the pixels that are needed.
    if (!yuvAtBoxSize(op, PixelBox{0, 0, picture->w, picture->h}, source)) return false;
    return convertInto(*source.frame, source.standard,
                       FrameRegion{source.x, source.y, picture->w, picture->h}, format,
                       static_cast<uint8_t*>(picture->pixels), picture->pitch, PixelStore::kCached);
  }
  const FrameRegion region = clampFrameRegion(
      frame,
      FrameRegion{op.sourceRect.x, op.sourceRect.y, op.sourceRect.width, op.sourceRect.height});
  if (region.width == 0 || region.height == 0) return false;
  if (region.width == picture->w && region.height == picture->h) {
    return convertInto(frame, yuvStandardFor(frame), region, format,
                       static_cast<uint8_t*>(picture->pixels), picture->pitch, PixelStore::kCached);
  }
  // Without a known layout the region is converted at its own size and stretched afterwards. This
  // intermediate surface is reused as long as size and format stay the same.
  if (!unscaled_ || unscaled_->w != region.width || unscaled_->h != region.height ||
      unscaled_->format->format != format) {
    unscaled_.reset(SDL_CreateRGBSurfaceWithFormat(0, region.width, region.height, 32, format));
    if (!unscaled_) return false;
  }
  if (!convertInto(frame, yuvStandardFor(frame), region, format,
                   static_cast<uint8_t*>(unscaled_->pixels), unscaled_->pitch,
                   PixelStore::kCached)) {
    return false;
  }
  // The stretch needs both surfaces in the same 32-bit format, which is why unscaled_ is created
  // in the picture's format.
  return SDL_SoftStretchLinear(unscaled_.get(), nullptr, picture, nullptr) == 0;
}

// Returns the layer's converted picture, reconverting only when the source, frame serial, source
// rectangle, size or format has changed. A paused video under a changing opacity is therefore
// converted once and merely blended again.
SDL_Surface* SurfacePainter::pictureFor(const DrawOp& op, int width, int height, Uint32 format) {
  auto it = std::find_if(pictures_.begin(), pictures_.end(),
                         [&op](const LayerPicture& p) { return p.layerId == op.layerId; });
  if (it == pictures_.end()) {
    pictures_.push_back(LayerPicture{});
    it = pictures_.end() - 1;
    it->layerId = op.layerId;
  }
  LayerPicture& entry = *it;
  if (!entry.picture || entry.picture->w != width || entry.picture->h != height ||
      entry.picture->format->format != format) {
    entry.picture.reset(SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, format));
    entry.filled = false;
    if (!entry.picture) return nullptr;
  }
  if (!entry.filled || entry.source != op.source || entry.serial != op.frameSerial ||
      !(entry.sourceRect == op.sourceRect)) {
    // The key is stored even if the conversion fails, but filled stays false, so the next call
    // tries again.
    entry.filled = convert(op, entry.picture.get());
    entry.source = op.source;
    entry.serial = op.frameSerial;
    entry.sourceRect = op.sourceRect;
  }
  return entry.filled ? entry.picture.get() : nullptr;
}

bool SurfacePainter::prepare(const DrawOp& op, SDL_Surface* target, bool overBlack,
                             std::vector<uint8_t>& row, PreparedOp& prepared) {
  const PixelBox box = boxOf(op.destination);
  const PixelBox visible = clipped(box, target);
  // Returning false means that there is nothing to draw for this operation, whether it lies
  // outside the target or its frame cannot be had.
  if (visible.width() <= 0 || visible.height() <= 0) return false;
  prepared = PreparedOp{visible.x0, visible.y0, visible.x1, visible.y1, &op};
  prepared.alpha = op.alpha;
  prepared.overBlack = overBlack;
  if (op.kind == DrawOp::Kind::kFill) {
    // Over black a fill is its colour scaled by its alpha, drawn opaque.
    const uint8_t alpha = overBlack ? 255 : op.alpha;
    // A red of 200 at alpha 128 over black becomes an opaque 100, which can be copied without
    // reading the target.
    const Uint32 pixel =
        overBlack ? SDL_MapRGBA(target->format, scaled(op.red, op.alpha),
                                scaled(op.green, op.alpha), scaled(op.blue, op.alpha), 255)
                  : SDL_MapRGBA(target->format, op.red, op.green, op.blue, 255);
    row.resize(static_cast<std::size_t>(visible.width()) * 4);
    for (std::size_t i = 0; i < row.size(); i += 4) std::memcpy(&row[i], &pixel, 4);
    prepared.alpha = alpha;
    prepared.pixels = row.data();
    // A pitch of 0 makes composeLines() read this single row again for every line of the fill.
    prepared.pitch = 0;
    return true;
  }
  if (!op.frame) return false;
  // Opaque: converted straight into the target, at its own size or (when the painter converts
  // itself) scaled in YUV first.
  const bool ownSize = op.sourceRect.width == box.width() && op.sourceRect.height == box.height();
  if (op.alpha == 255 && (ownSize || layoutOf(target->format->format) != nullptr)) {
    prepared.direct = true;
    prepared.pixels = nullptr;
    return true;
  }
  // What remains is a translucent frame, or an opaque one that needs scaling in a format without a
  // known layout. Both go through the layer's cached picture.
  SDL_Surface* picture = pictureFor(op, box.width(), box.height(), target->format->format);
  if (!picture) return false;
  // Skips the part cut off by the target's edge: a box starting at x -40 is visible from 0, so
  // reading starts 40 pixels into the picture.
  prepared.pixels = pixelAt(picture, visible.x0 - box.x0, visible.y0 - box.y0);
  prepared.pitch = picture->pitch;
  return true;
}

bool SurfacePainter::convertDirect(const PreparedOp& prepared, SDL_Surface* target) {
  const DrawOp& op = *prepared.op;
  const PixelBox box = boxOf(op.destination);
  // Opaque: straight into the target's pixels.
  YuvSource source{op.frame.get(), op.sourceRect.x, op.sourceRect.y, yuvStandardFor(*op.frame)};
  // With a known layout this replaces the source by a scaled copy if the sizes differ. Without
  // one, prepare() lets only frames at their own size come here, so the initial source already
  // fits.
  if (layoutOf(target->format->format) && !yuvAtBoxSize(op, box, source)) return false;
  // The source start moves by as much as clipping moved the box, so the visible part keeps its
  // place in the frame.
  const FrameRegion region{source.x + (prepared.x0 - box.x0), source.y + (prepared.y0 - box.y0),
                           prepared.x1 - prepared.x0, prepared.y1 - prepared.y0};
  return convertInto(*source.frame, source.standard, region, target->format->format,
                     pixelAt(target, prepared.x0, prepared.y0), target->pitch,
                     PixelStore::kStreaming);
}

// Composes the operations from begin up to end, bottom first. They must not be direct ones, whose
// pixels are null. Finishing all operations of a line before the next keeps that line's pixels in
// the cache while they are blended.
void SurfacePainter::composeLines(std::size_t begin, std::size_t end, SDL_Surface* target) const {
  for (int y = 0; y < target->h; ++y) {
    for (std::size_t k = begin; k < end; ++k) {
      const PreparedOp& p = prepared_[k];
      if (y < p.y0 || y >= p.y1) continue;
      const uint8_t* source = p.pixels + static_cast<std::ptrdiff_t>(y - p.y0) * p.pitch;
      uint8_t* destination = pixelAt(target, p.x0, y);
      const std::size_t bytes = static_cast<std::size_t>(p.x1 - p.x0) * 4;
      if (p.alpha == 255) {
        std::memcpy(destination, source, bytes);
      } else if (p.overBlack) {
        // The target was not cleared under the bottom operation and still holds old pixels.
        // Scaling the source gives the result of blending over black without reading them.
        scaleBytes(destination, source, bytes, p.alpha);
      } else {
        blendBytes(destination, source, bytes, p.alpha);
      }
    }
  }
}

// Yields the frame's planes at the size of the box: the frame itself if it already fits, otherwise
// the layer's cached scaled copy. The result points into that frame or cache entry, so it must be
// used before the entry is scaled again or released.
bool SurfacePainter::yuvAtBoxSize(const DrawOp& op, const PixelBox& box, YuvSource& out) {
  const VideoFrame& frame = *op.frame;
  if (!hasPlanes(frame)) return false;
  if (op.sourceRect.width == box.width() && op.sourceRect.height == box.height()) {
    out = YuvSource{&frame, op.sourceRect.x, op.sourceRect.y, yuvStandardFor(frame)};
    return true;
  }
  auto it = std::find_if(scaled_.begin(), scaled_.end(),
                         [&op](const auto& entry) { return entry->layerId == op.layerId; });
  if (it == scaled_.end()) {
    // Entries are held by pointer so that adding one does not move the others. paintCrossfade()
    // relies on this: it still uses the first layer's source after looking up the second.
    scaled_.push_back(std::make_unique<ScaledFrame>());
    it = scaled_.end() - 1;
    (*it)->layerId = op.layerId;
  }
  ScaledFrame& entry = **it;
  if (!entry.filled || entry.source != op.source || entry.serial != op.frameSerial ||
      !(entry.sourceRect == op.sourceRect) || entry.frame.width != box.width() ||
      entry.frame.height != box.height()) {
    entry.source = op.source;
    entry.serial = op.frameSerial;
    entry.sourceRect = op.sourceRect;
    entry.filled = scaleFrame(frame, op.sourceRect, box.width(), box.height(), entry);
  }
  if (!entry.filled) return false;
  out = YuvSource{&entry.frame, 0, 0, entry.standard};
  return true;
}

bool SurfacePainter::scaleFrame(const VideoFrame& frame, const SourceRect& sourceRect, int width,
                                int height, ScaledFrame& scaled) {
  const FrameRegion r = clampFrameRegion(
      frame, FrameRegion{sourceRect.x, sourceRect.y, sourceRect.width, sourceRect.height});
  if (r.width == 0 || r.height == 0 || width <= 0 || height <= 0) return false;
  // Chroma sizes round up so that an odd last column or line keeps its colour: a width of 853
  // needs 427 samples.
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  const std::size_t lumaBytes = static_cast<std::size_t>(width) * height;
  const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * chromaHeight;
  // One buffer holds the three planes one after another: 1280 by 720 takes 921600 bytes of luma
  // and twice 230400 of chroma.
  scaled.bytes.resize(lumaBytes + 2 * chromaBytes);
  VideoFrame& out = scaled.frame;
  out.format = VideoFrame::Format::kI420;
  out.width = width;
  out.height = height;
  out.planes[0] = scaled.bytes.data();
  out.planes[1] = out.planes[0] + lumaBytes;
  out.planes[2] = out.planes[1] + chromaBytes;
  out.pitches[0] = width;
  out.pitches[1] = out.pitches[2] = chromaWidth;
  // Chosen from the original frame's size, because the scaled copy still carries the original's
  // colour encoding.
  scaled.standard = yuvStandardFor(frame);

  const bool nv12 = frame.format == VideoFrame::Format::kNV12;
  const int step = nv12 ? 2 : 1;
  const PlaneView luma{frame.planes[0] + static_cast<std::ptrdiff_t>(r.y) * frame.pitches[0] + r.x,
                       frame.pitches[0], r.width, r.height, 1};
  scaler_.scale(luma, scaled.bytes.data(), width, width, height);
  for (int plane = 1; plane < 3; ++plane) {
    // For NV12 both passes read plane 1, the second one byte further on, and step over every other
    // byte. The output is planar in either case.
    const uint8_t* base = nv12 ? frame.planes[1] + (plane - 1) : frame.planes[plane];
    const int pitch = nv12 ? frame.pitches[1] : frame.pitches[plane];
    const PlaneView chroma{base + static_cast<std::ptrdiff_t>(r.y / 2) * pitch + (r.x / 2) * step,
                           pitch, (r.width + 1) / 2, (r.height + 1) / 2, step};
    scaler_.scale(chroma, scaled.bytes.data() + lumaBytes + (plane - 1) * chromaBytes, chromaWidth,
                  chromaWidth, chromaHeight);
  }
  ++scalings_;
  return true;
}

// Mixes the two bottom video layers in YUV and converts the result once, instead of converting
// both and blending them in RGB. When it returns false the target is untouched, and paint() can
// draw the layers separately.
bool SurfacePainter::paintCrossfade(const DrawPlan& plan, std::size_t begin, SDL_Surface* target) {
  if (plan.ops.size() < begin + 2) return false;
  const DrawOp& a = plan.ops[begin];
  const DrawOp& b = plan.ops[begin + 1];
  auto covering = [target](const DrawOp& op) {
    return op.kind == DrawOp::Kind::kVideo && op.frame && coversTarget(op, target);
  };
  if (!covering(a) || !covering(b)) return false;
  const PixelBox boxA = boxOf(a.destination);
  const PixelBox boxB = boxOf(b.destination);
  if (const PixelLayout* layout = layoutOf(target->format->format)) {
    // Both at the window's size (scaled in YUV when they are not at their own): mixed and
    // converted line by line.
    YuvSource sourceA, sourceB;
    // The mixed lines go through a single matrix, so both frames must follow the same standard.
    if (!yuvAtBoxSize(a, boxA, sourceA) || !yuvAtBoxSize(b, boxB, sourceB) ||
        sourceA.standard != sourceB.standard) {
      return false;
    }
    // Finds the source pixel that falls on the target's corner: a source starting at 0 in a box
    // starting at -100 begins at pixel 100.
    const FrameRegion regionA = clampFrameRegion(
        *sourceA.frame,
        FrameRegion{sourceA.x - boxA.x0, sourceA.y - boxA.y0, target->w, target->h});
    const FrameRegion regionB = clampFrameRegion(
        *sourceB.frame,
        FrameRegion{sourceB.x - boxB.x0, sourceB.y - boxB.y0, target->w, target->h});
    if (regionA.x != sourceA.x - boxA.x0 || regionA.y != sourceA.y - boxA.y0 ||
        regionB.x != sourceB.x - boxB.x0 || regionB.y != sourceB.y - boxB.y0 ||
        regionA.width < target->w || regionA.height < target->h || regionB.width < target->w ||
        regionB.height < target->h) {
      return false;  // not on even pixels, or not covering: the layers are drawn one by one
    }
    const FrameMix mix =
        crossfadeMix(a.alpha, b.alpha, sourceA.standard == YuvStandard::kFullRange);
    const YuvMatrix matrix = yuvMatrix(sourceA.standard);
    for (int line = 0; line < target->h; ++line) {
      convertMixedYuvLines(yuvLineOf(*sourceA.frame, regionA.x, regionA.y + line),
                           yuvLineOf(*sourceB.frame, regionB.x, regionB.y + line), mix, target->w,
                           matrix, *layout, pixelAt(target, 0, line), PixelStore::kStreaming);
    }
    ++conversions_;
    return true;
  }
  // Neighbouring pixels share a chroma sample, so an odd offset would begin in the middle of a
  // pair: source x 8 with a box at -3 gives 11 and is refused.
  auto atOwnSize = [](const DrawOp& op) {
    const PixelBox box = boxOf(op.destination);
    return op.sourceRect.width == box.width() && op.sourceRect.height == box.height() &&
           (op.sourceRect.x - box.x0) % 2 == 0 && (op.sourceRect.y - box.y0) % 2 == 0;
  };
  if (!atOwnSize(a) || !atOwnSize(b) || a.frame->format != b.frame->format) return false;
  const SDL_YUV_CONVERSION_MODE modeA =
      SDL_GetYUVConversionModeForResolution(a.frame->width, a.frame->height);
  if (modeA != SDL_GetYUVConversionModeForResolution(b.frame->width, b.frame->height)) {
    return false;
  }
  const FrameMix mix = crossfadeMix(a.alpha, b.alpha, modeA == SDL_YUV_CONVERSION_JPEG);
  const Uint32 yuvFormat =
      a.frame->format == VideoFrame::Format::kNV12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_IYUV;
  // Set from the first frame alone, which is enough because both were just found to have the same
  // mode.
  YuvModeForFrame mode(*a.frame);
  for (int line = 0; line < target->h; line += kBandLines) {
    const int lines = std::min(kBandLines, target->h - line);
    const FrameRegion bandA{a.sourceRect.x - boxA.x0, a.sourceRect.y - boxA.y0 + line, target->w,
                            lines};
    const FrameRegion bandB{b.sourceRect.x - boxB.x0, b.sourceRect.y - boxB.y0 + line, target->w,
                            lines};
    const FrameRegion mixed = mixFrameRegions(*a.frame, bandA, *b.frame, bandB, mix, packed_);
    const bool converted =
        mixed.width == target->w && mixed.height == lines &&
        SDL_ConvertPixels(mixed.width, mixed.height, yuvFormat, packed_.data(), mixed.width,
                          target->format->format, pixelAt(target, 0, line), target->pitch) == 0;
    if (!converted) {
      if (line == 0) return false;  // nothing written yet: the layers are drawn one by one
      // Some lines already hold the new picture and the rest the old one. The target is made
      // black, and returning true keeps paint() from drawing these two layers for this picture.
      SDL_FillRect(target, nullptr, SDL_MapRGBA(target->format, 0, 0, 0, 255));
      return true;
    }
  }
  ++conversions_;
  return true;
}

void SurfacePainter::paint(const DrawPlan& plan, SDL_Surface* target) {
  if (target == nullptr || target->format->BytesPerPixel != 4) return;
  if (SDL_MUSTLOCK(target) && SDL_LockSurface(target) != 0) return;
  const Uint32 black = SDL_MapRGBA(target->format, 0, 0, 0, 255);
  // The picture starts black (an opaque black fill at the bottom, the window's background, says
  // no more). When the bottom operation covers it all, it is drawn over that black directly
  // instead of clearing first.
  const std::size_t begin = !plan.ops.empty() && isBlackCover(plan.ops.front(), target) ? 1 : 0;
  bool overBlack = begin < plan.ops.size() && coversTarget(plan.ops[begin], target);
  std::size_t first = begin;
  // On success both layers are finished and the loop below starts above them.
  if (overBlack && paintCrossfade(plan, begin, target)) first = begin + 2;
  prepared_.clear();
  // Each operation gets a row of its own, because composeLines() reads the rows of several fills
  // after all of them have been prepared.
  if (fillRows_.size() < plan.ops.size()) fillRows_.resize(plan.ops.size());
  for (std::size_t i = first; i < plan.ops.size(); ++i) {
    PreparedOp prepared;
    const bool bottom = i == begin && overBlack;
    if (prepare(plan.ops[i], target, bottom, fillRows_[i], prepared)) {
      prepared_.push_back(prepared);
    } else if (bottom) {
      overBlack = false;  // the bottom frame cannot be drawn: it leaves black
    }
  }
  // Clearing is skipped while overBlack holds: either the crossfade has already filled the target,
  // and clearing would erase it, or the bottom operation is about to cover it.
  if (!overBlack) SDL_FillRect(target, nullptr, black);
  for (std::size_t i = 0; i < prepared_.size();) {
    if (prepared_[i].direct) {
      // The bottom operation is drawn before any other, so if its conversion fails the whole
      // target can be made black without losing a layer.
      if (!convertDirect(prepared_[i], target) && prepared_[i].overBlack) {
        SDL_FillRect(target, nullptr, black);
      }
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < prepared_.size() && !prepared_[end].direct) ++end;
    // A direct operation ends the run, since it must land above what came before and below what
    // follows. For direct, fill, picture, direct the order is convert, compose two together,
    // convert.
    composeLines(i, end, target);
    i = end;
  }
  if (SDL_MUSTLOCK(target)) SDL_UnlockSurface(target);
}

void SurfacePainter::releaseUnused(const DrawPlan& plan) {
  // A layer counts as used if the plan lists it among its layers, even if it has no drawing
  // operation this time, so its cached pixels survive.
  auto unused = [&plan](uint64_t layerId) {
    return std::none_of(plan.layers.begin(), plan.layers.end(),
                        [layerId](const SdlLayer* layer) { return layer->id() == layerId; });
  };
  pictures_.erase(std::remove_if(pictures_.begin(), pictures_.end(),
                                 [&unused](const LayerPicture& p) { return unused(p.layerId); }),
                  pictures_.end());
  scaled_.erase(std::remove_if(scaled_.begin(), scaled_.end(),
                               [&unused](const auto& entry) { return unused(entry->layerId); }),
                scaled_.end());
}

bool SurfaceCompositor::outputSize(int& width, int& height) {
  SDL_GetWindowSizeInPixels(window_, &width, &height);
  // A size of 0 is reported as a failure, and the window then uses its width in points instead.
  return width > 0 && height > 0;
}

void SurfaceCompositor::draw(const DrawPlan& plan) {
  // Fetched for each draw and never kept, because SDL invalidates the window surface when the
  // window is resized.
  SDL_Surface* surface = SDL_GetWindowSurface(window_);
  drawn_ = surface != nullptr;
  if (drawn_) painter_.paint(plan, surface);
}

void SurfaceCompositor::present() {
  if (drawn_) SDL_UpdateWindowSurface(window_);
}

}  // namespace kavlo::output::sdl
