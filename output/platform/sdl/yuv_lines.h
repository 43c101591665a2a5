// Lines of 8-bit 4:2:0 YUV pictures (I420 planes or NV12's interleaved chroma) converted to 32-bit
// RGB pixels in one pass, read straight from the planes: nothing repacked, nothing kept. The
// crossfade of two such pictures (and black) is mixed and converted in the same pass, so that a
// crossfade picture reads 3 bytes of each frame a pixel and writes its 4 once.
//
// The arithmetic is SDL's software converter's (coefficients with 6 fractional bits, the same
// rounding and matrices), so a picture converted here equals one SDL converts, except where SDL's
// 16-bit sums wrap (far outside the RGB cube: full blue with near-white luma), which here
// saturate. Vectorised with AVX2 where the processor has it (checked at run time; for the
// channel orders of XRGB and XBGR pixels), else SSE2 where the compiler targets it (every x86-64),
// else plain code; all give the same bytes. Pure functions, any thread.
#pragma once

#include <cstdint>

#include "output/platform/sdl/pixel_rows.h"

namespace kavlo::output::sdl {

// R = ((Y − yOffset) × yFactor + (V − 128) × vRed) / 64, G = (... + (U − 128) × uGreen +
// (V − 128) × vGreen) / 64, B = (... + (U − 128) × uBlue) / 64, each rounded down and clamped.
struct YuvMatrix {
  int16_t yOffset = 16;
  int16_t yFactor = 75;
  int16_t vRed = 115;
  int16_t uGreen = -14;
  int16_t vGreen = -34;
  int16_t uBlue = 135;
};

enum class YuvStandard {
  kBt601,      // standard definition, limited range
  kBt709,      // high definition, limited range
  kFullRange,  // BT.601 with full-range luma (JPEG)
};

YuvMatrix yuvMatrix(YuvStandard standard);

// Where the channels go in a 32-bit pixel, as byte offsets in memory (0 to 3, all different), and
// the value of the byte that holds no colour (alpha or padding).
struct PixelLayout {
  uint8_t redByte = 2;
  uint8_t greenByte = 1;
  uint8_t blueByte = 0;
  uint8_t otherByte = 3;
  uint8_t other = 0xff;
};

// One line of a picture: y holds the luma samples; the chroma sample for luma samples 2i and
// 2i + 1 is u[i × chromaStep] and v[i × chromaStep] (step 1 for I420's planes, 2 for NV12's
// interleaved one, where v = u + 1).
struct YuvLine {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int chromaStep = 1;
};

// Which code converts: the fastest this processor runs (the default), or a slower one, so that
// tests can compare them.
enum class YuvCode { kFastest, kSse2, kPlain };
void useYuvCode(YuvCode code);

// How converted pixels are written. kCached: through the processor's cache, as for a picture
// read again soon. kStreaming: past the cache straight to memory (where out is aligned for the
// vector code), for the window's own pixels, which the display server reads next: writing them
// through the cache would first read every line of the target in, only to overwrite it, and push
// the frames just decoded out of the cache.
enum class PixelStore { kCached, kStreaming };

// Writes width pixels (4 × width bytes) of line converted into out.
void convertYuvLine(const YuvLine& line, int width, const YuvMatrix& matrix,
                    const PixelLayout& layout, uint8_t* out,
                    PixelStore store = PixelStore::kCached);

// Writes width pixels of the mix of lines a and b and black in mix's weights, converted: each
// sample is (a × weightA + b × weightB + black × weightBlack + 128) / 256 rounded down before the
// conversion, exactly as mixFrameRegions mixes them.
void convertMixedYuvLines(const YuvLine& a, const YuvLine& b, const FrameMix& mix, int width,
                          const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out,
                          PixelStore store = PixelStore::kCached);

}  // namespace kavlo::output::sdl
