/*
 * Works on bytes in two groups. blendBytes and scaleBytes composite pixel rows at one alpha, while
 * packFrameRegion and mixFrameRegions gather part of a frame's planes into a tight block of luma
 * followed by chroma, the latter crossfading two frames on the way with weights such as
 * crossfadeMix gives. The per-byte loops divide by shifting, with sums that fit 16 bits, so they
 * can run in narrow vector lanes. Both region functions start from clampFrameRegion, whose even x
 * and y make the halving for chroma exact.
 */
#include "output/platform/sdl/pixel_rows.h"

#include <algorithm>
#include <cstring>

namespace kavlo::output::sdl {
namespace {

// A pitch may be larger than lineBytes; the padding is skipped. Widening line before the
// multiplication keeps the offset from overflowing int.
void copyLines(uint8_t* destination, int destinationPitch, const uint8_t* source, int sourcePitch,
               int lineBytes, int lines) {
  for (int line = 0; line < lines; ++line) {
    std::memcpy(destination + static_cast<std::ptrdiff_t>(line) * destinationPitch,
                source + static_cast<std::ptrdiff_t>(line) * sourcePitch,
                static_cast<std::size_t>(lineBytes));
  }
}

// destination must not overlap a or b: __restrict promises this to the compiler.
void mixBytes(uint8_t* __restrict destination, const uint8_t* __restrict a,
              const uint8_t* __restrict b, std::size_t bytes, uint16_t weightA, uint16_t weightB,
              uint16_t constant) {
  for (std::size_t i = 0; i < bytes; ++i) {
    // At most 255 × 256 + 128: the weights sum to 256.
    const uint16_t t = static_cast<uint16_t>(a[i] * weightA + b[i] * weightB + constant);
    destination[i] = static_cast<uint8_t>(t >> 8);
  }
}

void mixLines(uint8_t* destination, int destinationPitch, const uint8_t* a, int pitchA,
              const uint8_t* b, int pitchB, int lineBytes, int lines, const FrameMix& mix,
              uint8_t black) {
  // Black's share and the rounding half are the same for the whole plane, so they are folded into
  // one addend. At its largest here, chroma 128 with weight 256, it is 32768 + 128 = 32896, which
  // still fits 16 bits.
  const auto constant = static_cast<uint16_t>(black * mix.weightBlack + 128);
  for (int line = 0; line < lines; ++line) {
    mixBytes(destination + static_cast<std::ptrdiff_t>(line) * destinationPitch,
             a + static_cast<std::ptrdiff_t>(line) * pitchA,
             b + static_cast<std::ptrdiff_t>(line) * pitchB, static_cast<std::size_t>(lineBytes),
             mix.weightA, mix.weightB, constant);
  }
}

// x is an offset in bytes, not samples, which matters for interleaved chroma with its two bytes
// per sample pair.
const uint8_t* planeAt(const uint8_t* plane, int pitch, int x, int y) {
  return plane + static_cast<std::ptrdiff_t>(y) * pitch + x;
}

// NV12 keeps both chroma components in planes[1], so only the three-plane format needs planes[2].
bool hasPlanes(const VideoFrame& frame) {
  const bool nv12 = frame.format == VideoFrame::Format::kNV12;
  return frame.planes[0] != nullptr && frame.planes[1] != nullptr &&
         (nv12 || frame.planes[2] != nullptr);
}

}  // namespace

void blendBytes(uint8_t* __restrict destination, const uint8_t* __restrict source,
                std::size_t bytes, uint8_t alpha) {
  const uint16_t a = alpha;
  const uint16_t rest = 255 - alpha;
  for (std::size_t i = 0; i < bytes; ++i) {
    // t / 255 rounded, exactly, for t up to 255 × 255 + 128.
    const uint16_t t = static_cast<uint16_t>(source[i] * a + destination[i] * rest + 128);
    // Adding t >> 8 before the shift turns a division by 256 into one by 255. Source 200 over
    // destination 100 at alpha 128 gives t = 38428, then (38428 + 150) >> 8 = 150. Alpha 0 leaves
    // the destination unchanged and alpha 255 yields the source.
    destination[i] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
  }
}

// destination is only written, not read, so its earlier contents do not matter.
void scaleBytes(uint8_t* __restrict destination, const uint8_t* __restrict source,
                std::size_t bytes, uint8_t alpha) {
  const uint16_t a = alpha;
  for (std::size_t i = 0; i < bytes; ++i) {
    const uint16_t t = static_cast<uint16_t>(source[i] * a + 128);
    destination[i] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
  }
}

// The size is limited after x and y are rounded, against what is left from there: in a frame 1920
// wide, x 1901 with width 40 becomes x 1900 with width 20. A negative x moves to 0 without
// shortening the width, and an odd width stays odd.
FrameRegion clampFrameRegion(const VideoFrame& frame, FrameRegion region) {
  FrameRegion r;
  r.x = std::clamp(region.x, 0, std::max(frame.width, 0)) & ~1;
  r.y = std::clamp(region.y, 0, std::max(frame.height, 0)) & ~1;
  r.width = std::clamp(region.width, 0, std::max(frame.width - r.x, 0));
  r.height = std::clamp(region.height, 0, std::max(frame.height - r.y, 0));
  return r;
}

FrameRegion packFrameRegion(const VideoFrame& frame, FrameRegion region,
                            std::vector<uint8_t>& packed) {
  const FrameRegion r = clampFrameRegion(frame, region);
  const bool nv12 = frame.format == VideoFrame::Format::kNV12;
  const bool hasPlanes =
      frame.planes[0] != nullptr && frame.planes[1] != nullptr && (nv12 || frame.planes[2]);
  // Returns before packed is touched, so it still holds its earlier contents; the returned size
  // tells whether there is a picture.
  if (r.width == 0 || r.height == 0 || !hasPlanes) return FrameRegion{r.x, r.y, 0, 0};

  // Rounded up so that an odd last column or row keeps its chroma. A 5 × 3 region has 3 × 2 chroma
  // samples per component, 15 + 2 × 6 = 27 bytes in all, in either format.
  const int chromaWidth = (r.width + 1) / 2;
  const int chromaHeight = (r.height + 1) / 2;
  const int chromaX = r.x / 2;
  const int chromaY = r.y / 2;
  const std::size_t lumaBytes = static_cast<std::size_t>(r.width) * r.height;
  const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * chromaHeight;
  packed.resize(lumaBytes + 2 * chromaBytes);
  uint8_t* out = packed.data();
  auto at = [](const uint8_t* plane, int pitch, int x, int y) {
    return plane + static_cast<std::ptrdiff_t>(y) * pitch + x;
  };
  copyLines(out, r.width, at(frame.planes[0], frame.pitches[0], r.x, r.y), frame.pitches[0],
            r.width, r.height);
  out += lumaBytes;
  if (nv12) {
    // A chroma pair takes two bytes, hence the doubled offset and line length.
    copyLines(out, 2 * chromaWidth, at(frame.planes[1], frame.pitches[1], 2 * chromaX, chromaY),
              frame.pitches[1], 2 * chromaWidth, chromaHeight);
    return r;
  }
  copyLines(out, chromaWidth, at(frame.planes[1], frame.pitches[1], chromaX, chromaY),
            frame.pitches[1], chromaWidth, chromaHeight);
  copyLines(out + chromaBytes, chromaWidth, at(frame.planes[2], frame.pitches[2], chromaX, chromaY),
            frame.pitches[2], chromaWidth, chromaHeight);
  return r;
}

FrameMix crossfadeMix(uint8_t alphaA, uint8_t alphaB, bool fullRange) {
  FrameMix mix;
  // Rounds from 255ths to 256ths. For alphaA 255 and alphaB 128, weightB is 32895 / 255 = 129 and
  // weightA is 8323072 / 65025 = 127, which leaves no black.
  mix.weightB = static_cast<uint16_t>((alphaB * 256 + 127) / 255);
  mix.weightA =
      static_cast<uint16_t>((alphaA * (255 - alphaB) * 256 + 255 * 255 / 2) / (255 * 255));
  // weightBlack is unsigned, so a sum above 256 would wrap it to a huge value.
  if (mix.weightA + mix.weightB > 256) mix.weightA = static_cast<uint16_t>(256 - mix.weightB);
  mix.weightBlack = static_cast<uint16_t>(256 - mix.weightA - mix.weightB);
  mix.blackLuma = fullRange ? 0 : 16;
  return mix;
}

// The regions are paired from their top left corners. The result has x and y 0, unlike that of
// packFrameRegion, because the block has no single place in two frames.
FrameRegion mixFrameRegions(const VideoFrame& frameA, FrameRegion regionA, const VideoFrame& frameB,
                            FrameRegion regionB, const FrameMix& mix,
                            std::vector<uint8_t>& packed) {
  const FrameRegion a = clampFrameRegion(frameA, regionA);
  const FrameRegion b = clampFrameRegion(frameB, regionB);
  FrameRegion r{0, 0, std::min(a.width, b.width), std::min(a.height, b.height)};
  // Bytes are mixed plane by plane, so both frames need the same chroma layout. On this path
  // packed is left as it was.
  if (r.width == 0 || r.height == 0 || frameA.format != frameB.format || !hasPlanes(frameA) ||
      !hasPlanes(frameB)) {
    return FrameRegion{};
  }
  const bool nv12 = frameA.format == VideoFrame::Format::kNV12;
  const int chromaWidth = (r.width + 1) / 2;
  const int chromaHeight = (r.height + 1) / 2;
  const std::size_t lumaBytes = static_cast<std::size_t>(r.width) * r.height;
  const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * chromaHeight;
  packed.resize(lumaBytes + 2 * chromaBytes);
  uint8_t* out = packed.data();
  mixLines(out, r.width, planeAt(frameA.planes[0], frameA.pitches[0], a.x, a.y), frameA.pitches[0],
           planeAt(frameB.planes[0], frameB.pitches[0], b.x, b.y), frameB.pitches[0], r.width,
           r.height, mix, mix.blackLuma);
  out += lumaBytes;
  if (nv12) {
    // x serves directly as the byte offset: being even, it equals x / 2 pairs of two bytes. Only y
    // is halved.
    mixLines(out, 2 * chromaWidth, planeAt(frameA.planes[1], frameA.pitches[1], a.x, a.y / 2),
             frameA.pitches[1], planeAt(frameB.planes[1], frameB.pitches[1], b.x, b.y / 2),
             frameB.pitches[1], 2 * chromaWidth, chromaHeight, mix, 128);
    return r;
  }
  // U is written first, then V right behind it. Black enters as 128, the neutral chroma value, so
  // it fades colour out without a tint.
  for (int plane = 1; plane < 3; ++plane) {
    mixLines(out, chromaWidth,
             planeAt(frameA.planes[plane], frameA.pitches[plane], a.x / 2, a.y / 2),
             frameA.pitches[plane],
             planeAt(frameB.planes[plane], frameB.pitches[plane], b.x / 2, b.y / 2),
             frameB.pitches[plane], chromaWidth, chromaHeight, mix, 128);
    out += chromaBytes;
  }
  return r;
}

}  // namespace kavlo::output::sdl
