// Row operations of the window-surface compositor on 32-bit pixels: blending one row over another
// at a constant alpha, and copying a region of a video frame's planes into one contiguous block.
//
// Blending treats the four bytes of a pixel alike (whatever the channel order), with straight
// alpha and the exact rounding of (source × alpha + destination × (255 − alpha)) / 255, so that a
// picture blended here matches one blended by a GPU to the last bit. Compiled with loop
// vectorisation: a 1920x1080 row set blends in about 2 ms on one core. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/platform/video_frame.h"

namespace kavlo::output::sdl {

// destination[i] = source[i] × alpha + destination[i] × (255 − alpha), rounded, for bytes bytes.
void blendBytes(uint8_t* destination, const uint8_t* source, std::size_t bytes, uint8_t alpha);

// destination[i] = source[i] × alpha / 255, rounded: the same as blendBytes over black bytes.
void scaleBytes(uint8_t* destination, const uint8_t* source, std::size_t bytes, uint8_t alpha);

// A region of a frame's pixels; x and y are rounded down to even numbers by the copy so that the
// chroma samples stay aligned with their luma.
struct FrameRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// region clamped to the frame, with x and y rounded down to even numbers.
FrameRegion clampFrameRegion(const VideoFrame& frame, FrameRegion region);

// Copies region of frame (clamped to the frame) into packed, the layout SDL's pixel conversion
// reads: the luma lines width bytes apart, then for I420 the U and V planes with lines
// (width + 1) / 2 bytes apart, for NV12 the interleaved chroma with lines 2 × ((width + 1) / 2)
// apart. packed keeps its capacity between calls. Returns the region copied (width or height 0
// when nothing is left of it or the frame lacks a plane).
FrameRegion packFrameRegion(const VideoFrame& frame, FrameRegion region,
                            std::vector<uint8_t>& packed);

// How much of each of two frames and of black a mixed picture holds, in 256ths (summing to 256),
// and the black the frames' colour range has (luma 16 in limited range, 0 in full range; chroma
// is 128 in both).
struct FrameMix {
  uint16_t weightA = 0;
  uint16_t weightB = 0;
  uint16_t weightBlack = 256;
  uint8_t blackLuma = 16;
};

// The weights of frame A at alphaA lying on black with frame B at alphaB over it: B × b +
// A × a × (1 − b) + black × (1 − a) × (1 − b).
FrameMix crossfadeMix(uint8_t alphaA, uint8_t alphaB, bool fullRange);

// Like packFrameRegion, but each byte is the mix of the two frames' bytes (and black) in the
// given weights: what converting the crossfade of two frames of the same format and region size
// gives, up to rounding, because the conversion to RGB is affine. regionA and regionB are clamped
// to their frames; the returned region has the smaller width and height of the two.
FrameRegion mixFrameRegions(const VideoFrame& frameA, FrameRegion regionA, const VideoFrame& frameB,
                            FrameRegion regionB, const FrameMix& mix, std::vector<uint8_t>& packed);

}  // namespace kavlo::output::sdl
