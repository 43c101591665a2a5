#include "output/platform/sdl/yuv_lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavlo::output::sdl {
namespace {

uint8_t clampedSixteenths(int value) {
  value >>= 6;
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

void convertPixel(int y, int u, int v, const YuvMatrix& m, const PixelLayout& layout,
                  uint8_t* out) {
  const int luma = (y - m.yOffset) * m.yFactor;
  u -= 128;
  v -= 128;
  out[layout.redByte] = clampedSixteenths(luma + v * m.vRed);
  out[layout.greenByte] = clampedSixteenths(luma + u * m.uGreen + v * m.vGreen);
  out[layout.blueByte] = clampedSixteenths(luma + u * m.uBlue);
  out[layout.otherByte] = layout.other;
}

// The weights of a mix and the constant black adds to a luma and a chroma sample.
struct MixWeights {
  unsigned a = 0, b = 0, lumaConstant = 0, chromaConstant = 0;
  explicit MixWeights(const FrameMix& mix)
      : a(mix.weightA),
        b(mix.weightB),
        lumaConstant(mix.blackLuma * mix.weightBlack + 128u),
        chromaConstant(128u * mix.weightBlack + 128u) {}
  int luma(unsigned x, unsigned y) const {
    return static_cast<int>((x * a + y * b + lumaConstant) >> 8);
  }
  int chroma(unsigned x, unsigned y) const {
    return static_cast<int>((x * a + y * b + chromaConstant) >> 8);
  }
};

void convertPlain(const YuvLine& line, int from, int width, const YuvMatrix& matrix,
                  const PixelLayout& layout, uint8_t* out) {
  for (int x = from; x < width; ++x) {
    const int c = (x >> 1) * line.chromaStep;
    convertPixel(line.y[x], line.u[c], line.v[c], matrix, layout, out + 4 * x);
  }
}

void convertMixedPlain(const YuvLine& a, const YuvLine& b, const MixWeights& w, int from, int width,
                       const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out) {
  for (int x = from; x < width; ++x) {
    const int ca = (x >> 1) * a.chromaStep;
    const int cb = (x >> 1) * b.chromaStep;
    convertPixel(w.luma(a.y[x], b.y[x]), w.chroma(a.u[ca], b.u[cb]), w.chroma(a.v[ca], b.v[cb]),
                 matrix, layout, out + 4 * x);
  }
}

#if defined(__SSE2__)

struct Coefficients {
  __m128i yOffset, yFactor, vRed, uGreen, vGreen, uBlue, other;
  Coefficients(const YuvMatrix& m, const PixelLayout& layout)
      : yOffset(_mm_set1_epi16(m.yOffset)),
        yFactor(_mm_set1_epi16(m.yFactor)),
        vRed(_mm_set1_epi16(m.vRed)),
        uGreen(_mm_set1_epi16(m.uGreen)),
        vGreen(_mm_set1_epi16(m.vGreen)),
        uBlue(_mm_set1_epi16(m.uBlue)),
        other(_mm_set1_epi8(static_cast<char>(layout.other))) {}
};

// 16 pixels: luma of pixels 0-7 and 8-15 and the 8 chroma samples, 16 bits each, chroma less 128.
void convert16(__m128i y0, __m128i y1, __m128i u, __m128i v, const Coefficients& c,
               const PixelLayout& layout, uint8_t* out) {
  const __m128i red = _mm_mullo_epi16(v, c.vRed);
  const __m128i green = _mm_add_epi16(_mm_mullo_epi16(u, c.uGreen), _mm_mullo_epi16(v, c.vGreen));
  const __m128i blue = _mm_mullo_epi16(u, c.uBlue);
  y0 = _mm_mullo_epi16(_mm_sub_epi16(y0, c.yOffset), c.yFactor);
  y1 = _mm_mullo_epi16(_mm_sub_epi16(y1, c.yOffset), c.yFactor);
  auto channel = [y0, y1](__m128i chroma) {
    const __m128i low = _mm_srai_epi16(_mm_adds_epi16(y0, _mm_unpacklo_epi16(chroma, chroma)), 6);
    const __m128i high = _mm_srai_epi16(_mm_adds_epi16(y1, _mm_unpackhi_epi16(chroma, chroma)), 6);
    return _mm_packus_epi16(low, high);
  };
  __m128i bytes[4];
  bytes[layout.redByte] = channel(red);
  bytes[layout.greenByte] = channel(green);
  bytes[layout.blueByte] = channel(blue);
  bytes[layout.otherByte] = c.other;
  const __m128i low01 = _mm_unpacklo_epi8(bytes[0], bytes[1]);
  const __m128i high01 = _mm_unpackhi_epi8(bytes[0], bytes[1]);
  const __m128i low23 = _mm_unpacklo_epi8(bytes[2], bytes[3]);
  const __m128i high23 = _mm_unpackhi_epi8(bytes[2], bytes[3]);
  auto* pixels = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(pixels, _mm_unpacklo_epi16(low01, low23));
  _mm_storeu_si128(pixels + 1, _mm_unpackhi_epi16(low01, low23));
  _mm_storeu_si128(pixels + 2, _mm_unpacklo_epi16(high01, high23));
  _mm_storeu_si128(pixels + 3, _mm_unpackhi_epi16(high01, high23));
}

__m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

bool vectorChroma(const YuvLine& line) {
  return line.chromaStep == 1 || (line.chromaStep == 2 && line.v == line.u + 1);
}

// The 8 chroma samples of pixels x to x + 15 as 16-bit values (not yet less 128).
void loadChroma(const YuvLine& line, int x, __m128i& u, __m128i& v) {
  const __m128i zero = _mm_setzero_si128();
  if (line.chromaStep == 1) {
    u = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line.u + x / 2)), zero);
    v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line.v + x / 2)), zero);
  } else {
    const __m128i uv = load16(line.u + x);
    u = _mm_and_si128(uv, _mm_set1_epi16(0x00ff));
    v = _mm_srli_epi16(uv, 8);
  }
}

int convertVector(const YuvLine& line, int width, const YuvMatrix& matrix,
                  const PixelLayout& layout, uint8_t* out) {
  if (!vectorChroma(line)) return 0;
  const Coefficients c(matrix, layout);
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(128);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i y = load16(line.y + x);
    __m128i u, v;
    loadChroma(line, x, u, v);
    convert16(_mm_unpacklo_epi8(y, zero), _mm_unpackhi_epi8(y, zero), _mm_sub_epi16(u, half),
              _mm_sub_epi16(v, half), c, layout, out + 4 * x);
  }
  return x;
}

int convertMixedVector(const YuvLine& a, const YuvLine& b, const MixWeights& w, int width,
                       const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out) {
  if (!vectorChroma(a) || !vectorChroma(b)) return 0;
  const Coefficients c(matrix, layout);
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(128);
  const __m128i weightA = _mm_set1_epi16(static_cast<short>(w.a));
  const __m128i weightB = _mm_set1_epi16(static_cast<short>(w.b));
  const __m128i lumaConstant = _mm_set1_epi16(static_cast<short>(w.lumaConstant));
  const __m128i chromaConstant = _mm_set1_epi16(static_cast<short>(w.chromaConstant));
  // At most 255 × 256 + 128 in 16 bits unsigned: the weights sum to 256.
  auto mixed = [&](__m128i sa, __m128i sb, __m128i constant) {
    return _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(sa, weightA), _mm_mullo_epi16(sb, weightB)),
                      constant),
        8);
  };
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i ya = load16(a.y + x);
    const __m128i yb = load16(b.y + x);
    __m128i ua, va, ub, vb;
    loadChroma(a, x, ua, va);
    loadChroma(b, x, ub, vb);
    convert16(mixed(_mm_unpacklo_epi8(ya, zero), _mm_unpacklo_epi8(yb, zero), lumaConstant),
              mixed(_mm_unpackhi_epi8(ya, zero), _mm_unpackhi_epi8(yb, zero), lumaConstant),
              _mm_sub_epi16(mixed(ua, ub, chromaConstant), half),
              _mm_sub_epi16(mixed(va, vb, chromaConstant), half), c, layout, out + 4 * x);
  }
  return x;
}

#else

int convertVector(const YuvLine&, int, const YuvMatrix&, const PixelLayout&, uint8_t*) {
  return 0;
}
int convertMixedVector(const YuvLine&, const YuvLine&, const MixWeights&, int, const YuvMatrix&,
                       const PixelLayout&, uint8_t*) {
  return 0;
}

#endif

}  // namespace

YuvMatrix yuvMatrix(YuvStandard standard) {
  switch (standard) {
    case YuvStandard::kBt601:
      return YuvMatrix{16, 75, 102, -25, -52, 129};
    case YuvStandard::kFullRange:
      return YuvMatrix{0, 64, 90, -22, -46, 113};
    case YuvStandard::kBt709:
      break;
  }
  return YuvMatrix{16, 75, 115, -14, -34, 135};
}

void convertYuvLine(const YuvLine& line, int width, const YuvMatrix& matrix,
                    const PixelLayout& layout, uint8_t* out) {
  const int done = convertVector(line, width, matrix, layout, out);
  convertPlain(line, done, width, matrix, layout, out);
}

void convertMixedYuvLines(const YuvLine& a, const YuvLine& b, const FrameMix& mix, int width,
                          const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out) {
  const MixWeights weights(mix);
  const int done = convertMixedVector(a, b, weights, width, matrix, layout, out);
  convertMixedPlain(a, b, weights, done, width, matrix, layout, out);
}

}  // namespace kavlo::output::sdl
