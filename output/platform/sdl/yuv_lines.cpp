/*
 * Turns one line of YUV pixels, or a weighted mix of two lines and black, into four-byte pixels in
 * integer arithmetic. Both public conversions take the same path: read the chosen code once,
 * decide whether the line can be streamed, let an AVX2 or SSE2 loop take whole blocks from the
 * left, then finish with the plain loop. A block loop returns how many pixels it wrote, and the
 * plain loop starts at that count. Vector and plain code give the same bytes for the matrices made
 * here and weights that sum to 256, so no seam shows where one hands over to the other.
 */
#include "output/platform/sdl/yuv_lines.h"

#include <atomic>
#include <cstdint>

#include "output/platform/sdl/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// The AVX2 functions are compiled one by one through a target attribute, so the rest of the file
// still runs on processors without AVX2; hasAvx2() decides at run time whether they are called.
#define KAVLO_YUV_AVX2 1
#endif

namespace kavlo::output::sdl {
namespace {

// Relaxed order is enough for this atomic: it only selects between routines, and no other data is
// published through it.
std::atomic<YuvCode> codeInUse{YuvCode::kFastest};

// value is in sixty-fourths, the scale of the matrix factors. The shift rounds down, so -1 becomes
// -1 and is then clamped to 0, while 16425 becomes 256 and is clamped to 255.
uint8_t clampedSixteenths(int value) {
  value >>= 6;
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The reference arithmetic that the vector code has to match. With the BT.709 matrix, y = 126 and
// neutral chroma (u = v = 128) give (126 - 16) * 75 = 8250, and 8250 >> 6 = 128 in all three
// colours. The int sums cannot overflow here, so clamping happens only at the end.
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
  // Both constants include 128, half of the 256 the sum is divided by, so that the shift rounds to
  // nearest. Black's chroma is the neutral 128, not 0: zero chroma would tint the picture as it
  // fades.
  unsigned a = 0, b = 0, lumaConstant = 0, chromaConstant = 0;
  explicit MixWeights(const FrameMix& mix)
      : a(mix.weightA),
        b(mix.weightB),
        lumaConstant(mix.blackLuma * mix.weightBlack + 128u),
        chromaConstant(128u * mix.weightBlack + 128u) {}
  // With weights 64 and 128, black weighing 64 at luma 16, and samples 200 and 101: 12800 + 12928
  // + 1024 + 128 = 26880, and 26880 >> 8 = 105, which is 104.5 rounded up.
  int luma(unsigned x, unsigned y) const {
    return static_cast<int>((x * a + y * b + lumaConstant) >> 8);
  }
  int chroma(unsigned x, unsigned y) const {
    return static_cast<int>((x * a + y * b + chromaConstant) >> 8);
  }
};

// Converts pixels from up to width, either the tail a vector loop left or the whole line when from
// is 0. The pointers in line and out stay at the start of the line; x alone carries the position.
void convertPlain(const YuvLine& line, int from, int width, const YuvMatrix& matrix,
                  const PixelLayout& layout, uint8_t* out) {
  for (int x = from; x < width; ++x) {
    // Two neighbouring pixels share a chroma sample. An odd width needs one more sample than width
    // / 2: at width 5, pixel 4 reads sample 2, the third.
    const int c = (x >> 1) * line.chromaStep;
    convertPixel(line.y[x], line.u[c], line.v[c], matrix, layout, out + 4 * x);
  }
}

// Mixes the samples first and converts once, so a pixel costs one matrix pass instead of two. The
// lines may store chroma differently, which is why each has its own index.
void convertMixedPlain(const YuvLine& a, const YuvLine& b, const MixWeights& w, int from, int width,
                       const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out) {
  for (int x = from; x < width; ++x) {
    const int ca = (x >> 1) * a.chromaStep;
    const int cb = (x >> 1) * b.chromaStep;
    convertPixel(w.luma(a.y[x], b.y[x]), w.chroma(a.u[ca], b.u[cb]), w.chroma(a.v[ca], b.v[cb]),
                 matrix, layout, out + 4 * x);
  }
}

// Chroma the vector code reads: I420 planes, or NV12 interleaved.
bool vectorChroma(const YuvLine& line) {
  // For interleaved chroma the vector loaders read only through line.u and take v from the byte
  // after it. Lines with v stored first, or with another step, must therefore be refused here; the
  // plain loop handles them through their own pointers.
  return line.chromaStep == 1 || (line.chromaStep == 2 && line.v == line.u + 1);
}

#if defined(__SSE2__)

// The matrix spread over 16-bit lanes. Products are kept to their low 16 bits, so a chroma factor
// times 128 and a luma factor times the largest offset luma must both fit in a signed 16-bit
// value.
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

// The streaming store faults on an address that is not 16-byte aligned, so stream may be true only
// after streams() has checked the line.
void store16(__m128i* to, __m128i pixels, bool stream) {
  if (stream) {
    _mm_stream_si128(to, pixels);
  } else {
    _mm_storeu_si128(to, pixels);
  }
}

// 16 pixels: luma of pixels 0-7 and 8-15 and the 8 chroma samples, 16 bits each, chroma less 128.
// stream: out is 16-byte aligned and written past the cache.
void convert16(__m128i y0, __m128i y1, __m128i u, __m128i v, const Coefficients& c,
               const PixelLayout& layout, uint8_t* out, bool stream) {
  // The chroma terms are computed once for 8 samples and doubled afterwards, which halves the
  // multiplications compared with working on 16 pixels.
  const __m128i red = _mm_mullo_epi16(v, c.vRed);
  const __m128i green = _mm_add_epi16(_mm_mullo_epi16(u, c.uGreen), _mm_mullo_epi16(v, c.vGreen));
  const __m128i blue = _mm_mullo_epi16(u, c.uBlue);
  y0 = _mm_mullo_epi16(_mm_sub_epi16(y0, c.yOffset), c.yFactor);
  y1 = _mm_mullo_epi16(_mm_sub_epi16(y1, c.yOffset), c.yFactor);
  auto channel = [y0, y1](__m128i chroma) {
    // Unpacking a register with itself doubles each chroma term for its two pixels. The addition
    // must saturate: with BT.709, luma 255 and u = 255 give 17925 + 17145 = 35070, beyond 32767.
    // Saturated to 32767 it shifts to 511 and still packs to 255, as in the plain code, where a
    // wrapped sum would turn negative and come out as 0.
    const __m128i low = _mm_srai_epi16(_mm_adds_epi16(y0, _mm_unpacklo_epi16(chroma, chroma)), 6);
    const __m128i high = _mm_srai_epi16(_mm_adds_epi16(y1, _mm_unpackhi_epi16(chroma, chroma)), 6);
    return _mm_packus_epi16(low, high);
  };
  // The layout's four positions must be 0 to 3, each used once; otherwise an element would be read
  // below without having been set.
  __m128i bytes[4];
  bytes[layout.redByte] = channel(red);
  bytes[layout.greenByte] = channel(green);
  bytes[layout.blueByte] = channel(blue);
  bytes[layout.otherByte] = c.other;
  // Two rounds of interleaving build the pixels: first bytes 0 with 1 and 2 with 3, then those
  // pairs with each other. The low halves yield pixels 0-7 and the high halves 8-15, so the four
  // stores are in order.
  const __m128i low01 = _mm_unpacklo_epi8(bytes[0], bytes[1]);
  const __m128i high01 = _mm_unpackhi_epi8(bytes[0], bytes[1]);
  const __m128i low23 = _mm_unpacklo_epi8(bytes[2], bytes[3]);
  const __m128i high23 = _mm_unpackhi_epi8(bytes[2], bytes[3]);
  auto* pixels = reinterpret_cast<__m128i*>(out);
  store16(pixels, _mm_unpacklo_epi16(low01, low23), stream);
  store16(pixels + 1, _mm_unpackhi_epi16(low01, low23), stream);
  store16(pixels + 2, _mm_unpacklo_epi16(high01, high23), stream);
  store16(pixels + 3, _mm_unpackhi_epi16(high01, high23), stream);
}

__m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The 8 chroma samples of pixels x to x + 15 as 16-bit values (not yet less 128).
void loadChroma(const YuvLine& line, int x, __m128i& u, __m128i& v) {
  const __m128i zero = _mm_setzero_si128();
  if (line.chromaStep == 1) {
    // Loads exactly 8 bytes from each plane, the samples of 16 pixels, so nothing beyond the block
    // is read.
    u = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line.u + x / 2)), zero);
    v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line.v + x / 2)), zero);
  } else {
    // Interleaved chroma takes two bytes for two pixels, so the byte offset is x itself and not x
    // / 2. In each 16-bit lane u is the low byte and v the high one; the mask and the shift
    // separate and widen them at once.
    const __m128i uv = load16(line.u + x);
    u = _mm_and_si128(uv, _mm_set1_epi16(0x00ff));
    v = _mm_srli_epi16(uv, 8);
  }
}

// Converts whole blocks of 16 pixels and returns how many pixels are done. At width 1918 that is
// 1904, leaving 14 to the plain loop; 0 means the chroma layout is not handled and the whole line
// is left. A block writes 64 bytes, so an aligned start stays aligned.
int convertVector(const YuvLine& line, int width, const YuvMatrix& matrix,
                  const PixelLayout& layout, uint8_t* out, bool stream) {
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
              _mm_sub_epi16(v, half), c, layout, out + 4 * x, stream);
  }
  return x;
}

int convertMixedVector(const YuvLine& a, const YuvLine& b, const MixWeights& w, int width,
                       const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out,
                       bool stream) {
  // Both lines must be readable, but they need not be alike: an I420 line can be mixed with an
  // NV12 one, as the chroma is loaded for each separately.
  if (!vectorChroma(a) || !vectorChroma(b)) return 0;
  const Coefficients c(matrix, layout);
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(128);
  const __m128i weightA = _mm_set1_epi16(static_cast<short>(w.a));
  const __m128i weightB = _mm_set1_epi16(static_cast<short>(w.b));
  const __m128i lumaConstant = _mm_set1_epi16(static_cast<short>(w.lumaConstant));
  // With black alone this constant is 128 * 256 + 128 = 32896, too large for a signed short. The
  // cast keeps the bits, which is all that counts, since the sums below are treated as unsigned.
  const __m128i chromaConstant = _mm_set1_epi16(static_cast<short>(w.chromaConstant));
  // At most 255 × 256 + 128 in 16 bits unsigned: the weights sum to 256.
  auto mixed = [&](__m128i sa, __m128i sb, __m128i constant) {
    // The shift must be the logical one: a sum above 32767 has its top bit set, and an arithmetic
    // shift would make it negative.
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
    // Chroma is mixed while still unsigned and only then reduced by 128, because the mix and its
    // logical shift do not work on negative values.
    convert16(mixed(_mm_unpacklo_epi8(ya, zero), _mm_unpacklo_epi8(yb, zero), lumaConstant),
              mixed(_mm_unpackhi_epi8(ya, zero), _mm_unpackhi_epi8(yb, zero), lumaConstant),
              _mm_sub_epi16(mixed(ua, ub, chromaConstant), half),
              _mm_sub_epi16(mixed(va, vb, chromaConstant), half), c, layout, out + 4 * x, stream);
  }
  return x;
}

#else

// Reports no pixels done, so that without SSE2 the plain loop converts the whole line.
int convertVector(const YuvLine&, int, const YuvMatrix&, const PixelLayout&, uint8_t*, bool) {
  return 0;
}
int convertMixedVector(const YuvLine&, const YuvLine&, const MixWeights&, int, const YuvMatrix&,
                       const PixelLayout&, uint8_t*, bool) {
  return 0;
}

#endif

#if defined(KAVLO_YUV_AVX2)

// 32 pixels a step with AVX2 (checked for at run time). Lanes are ordered so that nothing but the
// final stores has to cross the two 128-bit halves: luma samples of pixels 0-7 and 16-23 in one
// register, 8-15 and 24-31 in the other, which is where each chroma sample's two copies land
// when they are doubled within the halves. The channel order is a template argument, so that the
// bytes are put together in registers.
#define KAVLO_AVX2 __attribute__((target("avx2")))

// Unlike the SSE2 set this one also holds the 128 to subtract from chroma, because the AVX2 step
// centres the samples itself. The constructor needs the target attribute too, as it uses AVX2
// instructions.
struct Avx2Coefficients {
  __m256i yOffset, yFactor, vRed, uGreen, vGreen, uBlue, half, other;
  KAVLO_AVX2 Avx2Coefficients(const YuvMatrix& m, const PixelLayout& layout)
      : yOffset(_mm256_set1_epi16(m.yOffset)),
        yFactor(_mm256_set1_epi16(m.yFactor)),
        vRed(_mm256_set1_epi16(m.vRed)),
        uGreen(_mm256_set1_epi16(m.uGreen)),
        vGreen(_mm256_set1_epi16(m.vGreen)),
        uBlue(_mm256_set1_epi16(m.uBlue)),
        half(_mm256_set1_epi16(128)),
        other(_mm256_set1_epi8(static_cast<char>(layout.other))) {}
};

// yEven: luma of pixels 0-7 | 16-23, yOdd: 8-15 | 24-31; u, v: chroma samples 0-7 | 8-15 (not
// yet less 128); all 16-bit.
KAVLO_AVX2 inline void store32(__m256i* to, __m256i pixels, bool stream) {
  // This store needs 32-byte alignment and faults without it; 16 bytes, enough for the SSE2 loop,
  // will not do here.
  if (stream) {
    _mm256_stream_si256(to, pixels);
  } else {
    _mm256_storeu_si256(to, pixels);
  }
}

// stream: out is 32-byte aligned and written past the cache.
template <int R, int G, int B, int O>
KAVLO_AVX2 inline void convertAvx2Step(__m256i yEven, __m256i yOdd, __m256i u, __m256i v,
                                       const Avx2Coefficients& c, uint8_t* out, bool stream) {
  yEven = _mm256_mullo_epi16(_mm256_sub_epi16(yEven, c.yOffset), c.yFactor);
  yOdd = _mm256_mullo_epi16(_mm256_sub_epi16(yOdd, c.yOffset), c.yFactor);
  u = _mm256_sub_epi16(u, c.half);
  v = _mm256_sub_epi16(v, c.half);
  // Each channel's chroma term, doubled, added to the luma: bytes of pixels 0-15 | 16-31.
  auto channel = [yEven, yOdd](__m256i term) KAVLO_AVX2 {
    // Unpacking works inside each 128-bit half: chroma samples 0-3 and 8-11, doubled, become
    // pixels 0-7 and 16-23, exactly the pixels in yEven. The addition saturates for the same
    // reason as in the SSE2 code.
    const __m256i even =
        _mm256_srai_epi16(_mm256_adds_epi16(yEven, _mm256_unpacklo_epi16(term, term)), 6);
    const __m256i odd =
        _mm256_srai_epi16(_mm256_adds_epi16(yOdd, _mm256_unpackhi_epi16(term, term)), 6);
    return _mm256_packus_epi16(even, odd);
  };
  __m256i bytes[4];
  bytes[R] = channel(_mm256_mullo_epi16(v, c.vRed));
  bytes[G] =
      channel(_mm256_add_epi16(_mm256_mullo_epi16(u, c.uGreen), _mm256_mullo_epi16(v, c.vGreen)));
  bytes[B] = channel(_mm256_mullo_epi16(u, c.uBlue));
  bytes[O] = c.other;
  const __m256i low01 = _mm256_unpacklo_epi8(bytes[0], bytes[1]);   // pixels 0-7 | 16-23
  const __m256i high01 = _mm256_unpackhi_epi8(bytes[0], bytes[1]);  // 8-15 | 24-31
  const __m256i low23 = _mm256_unpacklo_epi8(bytes[2], bytes[3]);
  const __m256i high23 = _mm256_unpackhi_epi8(bytes[2], bytes[3]);
  const __m256i p0 = _mm256_unpacklo_epi16(low01, low23);    // pixels 0-3 | 16-19
  const __m256i p1 = _mm256_unpackhi_epi16(low01, low23);    // 4-7 | 20-23
  const __m256i p2 = _mm256_unpacklo_epi16(high01, high23);  // 8-11 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(high01, high23);  // 12-15 | 28-31
  auto* pixels = reinterpret_cast<__m256i*>(out);
  // The registers hold pixels 16 apart in their two halves. Selector 0x20 joins the low halves, so
  // p0 and p1 give pixels 0-7; 0x31 joins the high halves, giving 16-23. Memory order therefore
  // needs p2 and p3 between the two uses of p0 and p1.
  store32(pixels, _mm256_permute2x128_si256(p0, p1, 0x20), stream);
  store32(pixels + 1, _mm256_permute2x128_si256(p2, p3, 0x20), stream);
  store32(pixels + 2, _mm256_permute2x128_si256(p0, p1, 0x31), stream);
  store32(pixels + 3, _mm256_permute2x128_si256(p2, p3, 0x31), stream);
}

// The 16 chroma samples of pixels x to x + 31, 16-bit, in order.
KAVLO_AVX2 inline void loadChromaAvx2(const YuvLine& line, int x, __m256i& u, __m256i& v) {
  if (line.chromaStep == 1) {
    // Widening 16 bytes this way keeps them in order across both halves, samples 0-7 then 8-15, as
    // the conversion step expects. An unpack of a 256-bit load would not.
    u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line.u + x / 2)));
    v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line.v + x / 2)));
  } else {
    const __m256i uv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line.u + x));
    u = _mm256_and_si256(uv, _mm256_set1_epi16(0x00ff));
    v = _mm256_srli_epi16(uv, 8);
  }
}

KAVLO_AVX2 inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Call only when the processor has AVX2 and vectorChroma() accepts the line. The template
// arguments decide where the channels go; layout supplies only the value of the fourth byte, so
// the two must agree.
template <int R, int G, int B, int O>
KAVLO_AVX2 int convertAvx2(const YuvLine& line, int width, const YuvMatrix& matrix,
                           const PixelLayout& layout, uint8_t* out, bool stream) {
  const Avx2Coefficients c(matrix, layout);
  const __m256i zero = _mm256_setzero_si256();
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i y = load32(line.y + x);
    __m256i u, v;
    loadChromaAvx2(line, x, u, v);
    convertAvx2Step<R, G, B, O>(_mm256_unpacklo_epi8(y, zero), _mm256_unpackhi_epi8(y, zero), u, v,
                                c, out + 4 * x, stream);
  }
  // Up to 31 pixels are left over, and they go to the plain loop rather than through the SSE2
  // code: at width 1918 this returns 1888 and leaves 30.
  return x;
}

template <int R, int G, int B, int O>
KAVLO_AVX2 int convertMixedAvx2(const YuvLine& a, const YuvLine& b, const MixWeights& w, int width,
                                const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out,
                                bool stream) {
  const Avx2Coefficients c(matrix, layout);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weightA = _mm256_set1_epi16(static_cast<short>(w.a));
  const __m256i weightB = _mm256_set1_epi16(static_cast<short>(w.b));
  const __m256i lumaConstant = _mm256_set1_epi16(static_cast<short>(w.lumaConstant));
  const __m256i chromaConstant = _mm256_set1_epi16(static_cast<short>(w.chromaConstant));
  // At most 255 × 256 + 128 in 16 bits unsigned: the weights sum to 256.
  auto mixed = [&](__m256i sa, __m256i sb, __m256i constant) KAVLO_AVX2 {
    // Wrapping inside the products and sums is harmless: 16-bit arithmetic is exact modulo 65536
    // and the final sum is at most 65408. Weights that summed to more than 256 could break this.
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(sa, weightA),
                                                               _mm256_mullo_epi16(sb, weightB)),
                                              constant),
                             8);
  };
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i ya = load32(a.y + x);
    const __m256i yb = load32(b.y + x);
    __m256i ua, va, ub, vb;
    loadChromaAvx2(a, x, ua, va);
    loadChromaAvx2(b, x, ub, vb);
    convertAvx2Step<R, G, B, O>(
        mixed(_mm256_unpacklo_epi8(ya, zero), _mm256_unpacklo_epi8(yb, zero), lumaConstant),
        mixed(_mm256_unpackhi_epi8(ya, zero), _mm256_unpackhi_epi8(yb, zero), lumaConstant),
        mixed(ua, ub, chromaConstant), mixed(va, vb, chromaConstant), c, out + 4 * x, stream);
  }
  return x;
}

// The fourth byte's position is not compared: once the colours fill bytes 0 to 2, a layout with
// four different positions can only have it at 3.
bool isLayout(const PixelLayout& l, int r, int g, int b) {
  return l.redByte == r && l.greenByte == g && l.blueByte == b;
}

// The AVX2 code for the channel orders windows use (blue first, as XRGB8888 lies in memory, or
// red first); -1 for others.
int convertFast(const YuvLine& line, int width, const YuvMatrix& matrix, const PixelLayout& layout,
                uint8_t* out, bool stream) {
  // The result -1 differs from 0: it says this code cannot take the line and sends the caller on
  // to the SSE2 loop. A line shorter than 32 pixels returns 0 instead, and the plain loop then
  // converts all of it.
  if (!hasAvx2() || !vectorChroma(line)) return -1;
  if (isLayout(layout, 2, 1, 0)) {
    return convertAvx2<2, 1, 0, 3>(line, width, matrix, layout, out, stream);
  }
  if (isLayout(layout, 0, 1, 2)) {
    return convertAvx2<0, 1, 2, 3>(line, width, matrix, layout, out, stream);
  }
  return -1;
}

int convertMixedFast(const YuvLine& a, const YuvLine& b, const MixWeights& w, int width,
                     const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out,
                     bool stream) {
  // One line with unsuitable chroma is enough to refuse the pair, since both are read in the same
  // step.
  if (!hasAvx2() || !vectorChroma(a) || !vectorChroma(b)) return -1;
  if (isLayout(layout, 2, 1, 0)) {
    return convertMixedAvx2<2, 1, 0, 3>(a, b, w, width, matrix, layout, out, stream);
  }
  if (isLayout(layout, 0, 1, 2)) {
    return convertMixedAvx2<0, 1, 2, 3>(a, b, w, width, matrix, layout, out, stream);
  }
  return -1;
}

#else

// Without the AVX2 code the answer is always -1, so that the caller falls through to
// convertVector().
int convertFast(const YuvLine&, int, const YuvMatrix&, const PixelLayout&, uint8_t*, bool) {
  return -1;
}
int convertMixedFast(const YuvLine&, const YuvLine&, const MixWeights&, int, const YuvMatrix&,
                     const PixelLayout&, uint8_t*, bool) {
  return -1;
}

#endif

// Whether out may be written past the cache by the vector code that runs: its stores are aligned
// to their width (32 bytes with AVX2, 16 with SSE2), and each line of pixels starts so aligned
// when the whole line is.
bool streams(PixelStore store, YuvCode code, const uint8_t* out) {
#if defined(__SSE2__)
  if (store != PixelStore::kStreaming || code == YuvCode::kPlain) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(out);
  // The test must choose AVX2 under the same condition as the callers. If convertFast() then
  // declines the channel order, the SSE2 loop takes over, and a 32-byte aligned line is aligned
  // for its 16-byte stores as well. An address that is a multiple of 16 but not of 32 gets
  // ordinary stores when AVX2 is in use.
  return address % (code == YuvCode::kFastest && hasAvx2() ? 32 : 16) == 0;
#else
  (void)store, (void)code, (void)out;
  return false;
#endif
}

// Streamed stores are weakly ordered: this makes them visible before anything written after
// (the display server is told of the picture by a later write to its socket).
void finishStreaming(bool streamed) {
#if defined(__SSE2__)
  if (streamed) _mm_sfence();
#else
  (void)streamed;
#endif
}

}  // namespace

// Takes effect from the next line converted, even in the middle of a picture. Any choice other
// than kFastest and kPlain runs the SSE2 loop where it is compiled in.
void useYuvCode(YuvCode code) {
  codeInUse.store(code, std::memory_order_relaxed);
}

// Factors are in sixty-fourths. The limited-range matrices subtract 16 and stretch luma by 75 /
// 64, so 235 gives 16425 >> 6 = 256, clamped to white. At full range the factor 64 leaves luma as
// it is: 200 * 64 >> 6 = 200. Larger factors must still fit the 16-bit products, and the two green
// terms are added without saturation, so their sum must fit as well.
YuvMatrix yuvMatrix(YuvStandard standard) {
  switch (standard) {
    case YuvStandard::kBt601:
      return YuvMatrix{16, 75, 102, -25, -52, 129};
    case YuvStandard::kFullRange:
      return YuvMatrix{0, 64, 90, -22, -46, 113};
    case YuvStandard::kBt709:
      // Leaves the switch for the return below it, which also gives a value outside the
      // enumeration a matrix.
      break;
  }
  return YuvMatrix{16, 75, 115, -14, -34, 135};
}

void convertYuvLine(const YuvLine& line, int width, const YuvMatrix& matrix,
                    const PixelLayout& layout, uint8_t* out, PixelStore store) {
  // Read once and passed on, so that the alignment check and the choice of loop agree even if the
  // setting changes meanwhile.
  const YuvCode code = codeInUse.load(std::memory_order_relaxed);
  const bool stream = streams(store, code, out);
  int done = code == YuvCode::kFastest ? convertFast(line, width, matrix, layout, out, stream) : -1;
  if (done < 0) {
    done = code == YuvCode::kPlain ? 0 : convertVector(line, width, matrix, layout, out, stream);
  }
  // Runs in every case: it does nothing when the blocks covered the line, the tail when they did
  // not, and the whole line when done is 0.
  convertPlain(line, done, width, matrix, layout, out);
  finishStreaming(stream);
}

void convertMixedYuvLines(const YuvLine& a, const YuvLine& b, const FrameMix& mix, int width,
                          const YuvMatrix& matrix, const PixelLayout& layout, uint8_t* out,
                          PixelStore store) {
  // The weights apply to the full line and are rebuilt on each call; they must sum to 256 together
  // with black's, or the 16-bit sums of the vector code can overflow.
  const MixWeights weights(mix);
  const YuvCode code = codeInUse.load(std::memory_order_relaxed);
  const bool stream = streams(store, code, out);
  int done = code == YuvCode::kFastest
                 ? convertMixedFast(a, b, weights, width, matrix, layout, out, stream)
                 : -1;
  if (done < 0) {
    done = code == YuvCode::kPlain
               ? 0
               : convertMixedVector(a, b, weights, width, matrix, layout, out, stream);
  }
  convertMixedPlain(a, b, weights, done, width, matrix, layout, out);
  // The fence comes after the tail, so a streamed line is complete before the function returns.
  finishStreaming(stream);
}

}  // namespace kavlo::output::sdl
