#include "output/platform/sdl/plane_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "output/platform/sdl/cpu_features.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavlo::output::sdl {
namespace {

// The source position of output sample i of count, from size source samples: its left sample
// and the right one's weight in 256ths.
void sourcePosition(int i, int count, int size, int& left, int& right, uint16_t& weight) {
  const double at = (i + 0.5) * size / count - 0.5;
  const double clamped = std::clamp(at, 0.0, static_cast<double>(size - 1));
  left = static_cast<int>(clamped);
  right = std::min(left + 1, size - 1);
  weight = static_cast<uint16_t>(std::lround((clamped - left) * 256));
  if (weight == 256) {
    left = right;
    weight = 0;
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
// mixDown for 32 samples a step with AVX2; returns how many were done.
__attribute__((target("avx2"))) int mixDownAvx2(uint8_t* destination, const uint8_t* a,
                                                const uint8_t* b, int count, uint16_t weight) {
  const __m256i below = _mm256_set1_epi16(static_cast<short>(weight));
  const __m256i above = _mm256_set1_epi16(static_cast<short>(256 - weight));
  const __m256i half = _mm256_set1_epi16(128);
  auto mixed = [&](const uint8_t* x, const uint8_t* y) __attribute__((target("avx2"))) {
    const __m256i upper =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
    const __m256i lower =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(upper, above),
                                                               _mm256_mullo_epi16(lower, below)),
                                              half),
                             8);
  };
  int i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i packed = _mm256_packus_epi16(mixed(a + i, b + i), mixed(a + i + 16, b + i + 16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i),
                        _mm256_permute4x64_epi64(packed, 0xd8));
  }
  return i;
}
#else
int mixDownAvx2(uint8_t*, const uint8_t*, const uint8_t*, int, uint16_t) {
  return 0;
}
#endif

// destination[i] = (a[i] × (256 − weight) + b[i] × weight + 128) / 256: two lines mixed, in
// 16-bit lanes (at most 255 × 256 + 128).
void mixDown(uint8_t* __restrict destination, const uint8_t* __restrict a,
             const uint8_t* __restrict b, int count, uint16_t weight) {
  if (weight == 0) {  // the upper line alone
    std::memcpy(destination, a, static_cast<std::size_t>(count));
    return;
  }
  const auto rest = static_cast<uint16_t>(256 - weight);
  for (int i = hasAvx2() ? mixDownAvx2(destination, a, b, count, weight) : 0; i < count; ++i) {
    destination[i] =
        static_cast<uint8_t>(static_cast<uint16_t>(a[i] * rest + b[i] * weight + 128) >> 8);
  }
}

// out[x] = the mix of p[lefts[x]] and p[lefts[x] + step] in weights[x] 256ths, rounded; returns
// how many were done (a multiple of 8), with AVX2 gathers where the processor has them.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) int scaleAcrossAvx2(const uint8_t* p, int step,
                                                    const int32_t* lefts, const uint16_t* weights,
                                                    int count, uint8_t* out) {
  const __m256i low = _mm256_set1_epi32(0xff);
  const __m256i half = _mm256_set1_epi32(128);
  const __m128i shift = _mm_cvtsi32_si128(8 * step);
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lefts + x));
    const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p), index, 1);
    const __m256i a = _mm256_and_si256(words, low);
    const __m256i b = _mm256_and_si256(_mm256_srl_epi32(words, shift), low);
    const __m256i w =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + x)));
    const __m256i mixed = _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(a, 8),
                                          _mm256_mullo_epi32(_mm256_sub_epi32(b, a), w)),
                         half),
        8);
    const __m256i words16 = _mm256_packus_epi32(mixed, mixed);  // 0-3 0-3 | 4-7 4-7
    const __m256i bytes = _mm256_packus_epi16(words16, words16);
    const uint32_t first = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 0));
    const uint32_t second = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4));
    std::memcpy(out + x, &first, 4);
    std::memcpy(out + x + 4, &second, 4);
  }
  return x;
}

// The same for blocks of 16 output samples whose taps lie within 16 source bytes from the block's
// first left sample (upscaling, one sample a byte): both taps are picked by byte shuffles from one
// load, no gathers. shuffles holds each block's 16 left and 16 right positions, bases the
// block's first source byte; weights as above, rests = 256 − weights.
__attribute__((target("avx2"))) int scaleAcrossShuffled(const uint8_t* p, const int32_t* bases,
                                                        const uint8_t* shuffles,
                                                        const uint16_t* weights,
                                                        const uint16_t* rests, int count,
                                                        uint8_t* out) {
  const __m256i half = _mm256_set1_epi16(128);
  int x = 0;
  for (int block = 0; x + 16 <= count; ++block, x += 16) {
    const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + bases[block]));
    const auto* masks = reinterpret_cast<const __m128i*>(shuffles + 32 * block);
    const __m256i left = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(samples, _mm_loadu_si128(masks)));
    const __m256i right =
        _mm256_cvtepu8_epi16(_mm_shuffle_epi8(samples, _mm_loadu_si128(masks + 1)));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + x));
    const __m256i rest = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rests + x));
    // At most 255 × 256 + 128: unsigned 16-bit lanes.
    const __m256i mixed = _mm256_srli_epi16(
        _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(left, rest), _mm256_mullo_epi16(right, w)), half),
        8);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(mixed, mixed), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(bytes));
  }
  return x;
}

#else
int scaleAcrossAvx2(const uint8_t*, int, const int32_t*, const uint16_t*, int, uint8_t*) {
  return 0;
}
int scaleAcrossShuffled(const uint8_t*, const int32_t*, const uint8_t*, const uint16_t*,
                        const uint16_t*, int, uint8_t*) {
  return 0;
}
#endif

}  // namespace

void PlaneScaler::prepareColumns(int sourceWidth, int width, int step) {
  if (columnsFor_[0] == sourceWidth && columnsFor_[1] == width && columnsFor_[2] == step) return;
  lefts_.resize(static_cast<std::size_t>(width));
  weights_.resize(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    int left = 0, right = 0;
    uint16_t weight = 0;
    sourcePosition(x, width, sourceWidth, left, right, weight);
    // The right sample is always the next one: at the right edge the weight is 0, and the line
    // read is one sample longer (the edge sample again).
    lefts_[static_cast<std::size_t>(x)] = left * step;
    weights_[static_cast<std::size_t>(x)] = right == left ? 0 : weight;
  }
  // Blocks of 16 samples for the shuffling code: one sample a byte, and every block's taps
  // within 16 bytes of its first.
  const int blocks = width / 16;
  shuffled_ = step == 1 && blocks > 0;
  bases_.assign(static_cast<std::size_t>(blocks), 0);
  shuffles_.assign(static_cast<std::size_t>(blocks) * 32, 0);
  rests_.resize(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    rests_[static_cast<std::size_t>(x)] =
        static_cast<uint16_t>(256 - weights_[static_cast<std::size_t>(x)]);
  }
  for (int block = 0; shuffled_ && block < blocks; ++block) {
    const int base = lefts_[static_cast<std::size_t>(block) * 16];
    bases_[static_cast<std::size_t>(block)] = base;
    for (int j = 0; j < 16; ++j) {
      const int offset = lefts_[static_cast<std::size_t>(block) * 16 + j] - base;
      if (offset + 1 > 15) {
        shuffled_ = false;
        break;
      }
      shuffles_[static_cast<std::size_t>(block) * 32 + j] = static_cast<uint8_t>(offset);
      shuffles_[static_cast<std::size_t>(block) * 32 + 16 + j] = static_cast<uint8_t>(offset + 1);
    }
  }
  columnsFor_[0] = sourceWidth;
  columnsFor_[1] = width;
  columnsFor_[2] = step;
  lineOf_[0] = lineOf_[1] = -1;
}

const uint8_t* PlaneScaler::scaledLine(const PlaneView& source, int y, int keep) {
  for (int k = 0; k < 2; ++k) {
    if (lineOf_[k] == y) return lines_[k].data();
  }
  // Replace the line not kept, else the one above: lines are asked for top to bottom.
  const int k = lineOf_[0] == keep ? 1 : lineOf_[1] == keep ? 0 : lineOf_[0] < lineOf_[1] ? 0 : 1;
  std::vector<uint8_t>& line = lines_[k];
  line.resize(lefts_.size());
  // The source line with its edge sample once more, so that every tap's right sample exists.
  const int step = source.step;
  const uint8_t* samples = source.data + static_cast<std::ptrdiff_t>(y) * source.pitch;
  // Room for the vector code's reads: 4 bytes from a tap, or 16 from a block's first.
  padded_.resize(static_cast<std::size_t>(source.width + 1) * step + 16);
  std::memcpy(padded_.data(), samples, static_cast<std::size_t>(source.width - 1) * step + 1);
  padded_[static_cast<std::size_t>(source.width) * step] =
      samples[static_cast<std::size_t>(source.width - 1) * step];
  const uint8_t* p = padded_.data();
  const int32_t* lefts = lefts_.data();
  const uint16_t* weights = weights_.data();
  uint8_t* out = line.data();
  const int count = static_cast<int>(lefts_.size());
  int done = 0;
  if (hasAvx2()) {
    done = shuffled_ ? scaleAcrossShuffled(p, bases_.data(), shuffles_.data(), weights,
                                           rests_.data(), count, out)
                     : scaleAcrossAvx2(p, step, lefts, weights, count, out);
  }
  for (int x = done; x < count; ++x) {
    const unsigned a = p[lefts[x]];
    const unsigned b = p[lefts[x] + step];
    out[x] = static_cast<uint8_t>((a * 256 + (b - a) * weights[x] + 128) >> 8);
  }
  lineOf_[k] = y;
  return line.data();
}

void PlaneScaler::scale(const PlaneView& source, uint8_t* destination, int pitch, int width,
                        int height) {
  if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) return;
  prepareColumns(source.width, width, source.step);
  // Kept lines belong to the plane they came from.
  if (lineSource_ != source.data) lineOf_[0] = lineOf_[1] = -1;
  lineSource_ = source.data;
  for (int y = 0; y < height; ++y) {
    int top = 0, bottom = 0;
    uint16_t weight = 0;
    sourcePosition(y, height, source.height, top, bottom, weight);
    const uint8_t* upper = scaledLine(source, top, -1);
    const uint8_t* lower = scaledLine(source, bottom, top);
    mixDown(destination + static_cast<std::ptrdiff_t>(y) * pitch, upper, lower, width, weight);
  }
  // The next call may scale another frame from the same memory.
  lineOf_[0] = lineOf_[1] = -1;
}

}  // namespace kavlo::output::sdl
