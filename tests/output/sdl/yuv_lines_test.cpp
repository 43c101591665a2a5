// The compositor's own YUV-to-RGB lines against SDL's converter on the same planes: the same bytes
// for I420 and NV12, every matrix, every 32-bit channel order, widths that are no multiple of the
// vector width; crossfades mixed in the same pass as mixing first and converting after; colours
// far outside the RGB cube saturated rather than wrapped; lines written past the cache the same
// as through it.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "output/platform/sdl/pixel_rows.h"
#include "output/platform/sdl/surface_compositor.h"
#include "output/platform/sdl/yuv_lines.h"

namespace kavlo::output::sdl {
namespace {

// An I420 or NV12 picture in one contiguous block, as SDL_ConvertPixels reads it.
struct Picture {
  VideoFrame frame;
  std::vector<uint8_t> bytes;

  Picture(VideoFrame::Format format, int width, int height, int lumaLow, int lumaHigh,
          int chromaLow, int chromaHigh, unsigned seed) {
    std::mt19937 random(seed);
    auto sample = [&random](int low, int high) {
      return static_cast<uint8_t>(std::uniform_int_distribution<int>(low, high)(random));
    };
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    bytes.resize(static_cast<std::size_t>(width) * height + 2u * chromaWidth * chromaHeight);
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = i < luma ? sample(lumaLow, lumaHigh) : sample(chromaLow, chromaHigh);
    }
    frame.format = format;
    frame.width = width;
    frame.height = height;
    frame.planes[0] = bytes.data();
    frame.pitches[0] = width;
    frame.planes[1] = bytes.data() + luma;
    if (format == VideoFrame::Format::kNV12) {
      frame.pitches[1] = 2 * chromaWidth;
    } else {
      frame.pitches[1] = chromaWidth;
      frame.planes[2] = frame.planes[1] + static_cast<std::size_t>(chromaWidth) * chromaHeight;
      frame.pitches[2] = chromaWidth;
    }
  }

  // A copy points at its own bytes.
  Picture(const Picture& other) : frame(other.frame), bytes(other.bytes) {
    for (auto& plane : frame.planes) {
      if (plane != nullptr) plane = bytes.data() + (plane - other.bytes.data());
    }
  }

  YuvLine line(int y) const {
    YuvLine line;
    line.y = frame.planes[0] + y * frame.pitches[0];
    line.u = frame.planes[1] + (y / 2) * frame.pitches[1];
    if (frame.format == VideoFrame::Format::kNV12) {
      line.v = line.u + 1;
      line.chromaStep = 2;
    } else {
      line.v = frame.planes[2] + (y / 2) * frame.pitches[2];
    }
    return line;
  }
  Uint32 sdlFormat() const {
    return frame.format == VideoFrame::Format::kNV12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_IYUV;
  }
};

std::vector<uint8_t> sdlConverted(const Picture& picture, const uint8_t* yuv, Uint32 format,
                                  SDL_YUV_CONVERSION_MODE mode) {
  const int width = picture.frame.width;
  const int height = picture.frame.height;
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width) * height * 4);
  SDL_SetYUVConversionMode(mode);
  const int status = SDL_ConvertPixels(width, height, picture.sdlFormat(), yuv, width, format,
                                       rgb.data(), width * 4);
  SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_AUTOMATIC);
  EXPECT_EQ(status, 0) << SDL_GetError();
  return rgb;
}

// The matrices' nominal coefficients: luma offset and factor, V to red, U and V to green, U to
// blue.
struct Nominal {
  double yOffset, y, vRed, uGreen, vGreen, uBlue;
};

struct Matrix {
  SDL_YUV_CONVERSION_MODE mode;
  YuvStandard standard;
  Nominal nominal;
  int lumaLow, lumaHigh, chromaLow, chromaHigh;  // the samples the content holds
};
const Matrix kMatrices[] = {
    {SDL_YUV_CONVERSION_BT601,
     YuvStandard::kBt601,
     {16, 1.164, 1.596, -0.391, -0.813, 2.018},
     16,
     235,
     16,
     240},
    {SDL_YUV_CONVERSION_BT709,
     YuvStandard::kBt709,
     {16, 1.164, 1.793, -0.213, -0.533, 2.112},
     16,
     235,
     16,
     240},
    {SDL_YUV_CONVERSION_JPEG,
     YuvStandard::kFullRange,
     {0, 1, 1.402, -0.344, -0.714, 1.772},
     0,
     255,
     0,
     255},
};

// Pixels whose colour lies inside the RGB cube (by the nominal matrix, with a margin for the
// fixed-point rounding) are SDL's bytes exactly. Outside it SDL's 16-bit sums can wrap (a
// negative blue shown as full blue); there every channel is to be the nominal colour clamped,
// within the fixed point's error.
void compareWithSdl(const Picture& picture, const std::vector<uint8_t>& ours,
                    const std::vector<uint8_t>& sdl, const PixelLayout& layout, const Nominal& n,
                    const std::string& where, int& inside, int& outside) {
  const int width = picture.frame.width;
  int mismatches = 0;
  for (int y = 0; y < picture.frame.height; ++y) {
    const YuvLine line = picture.line(y);
    for (int x = 0; x < width; ++x) {
      const double luma = (line.y[x] - n.yOffset) * n.y;
      const double u = line.u[(x / 2) * line.chromaStep] - 128.0;
      const double v = line.v[(x / 2) * line.chromaStep] - 128.0;
      const double rgb[3] = {luma + v * n.vRed, luma + u * n.uGreen + v * n.vGreen,
                             luma + u * n.uBlue};
      const uint8_t bytes[3] = {layout.redByte, layout.greenByte, layout.blueByte};
      const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
      const bool inCube =
          std::all_of(std::begin(rgb), std::end(rgb), [](double c) { return c >= 3 && c <= 252; });
      (inCube ? inside : outside) += 1;
      bool same = true;
      if (inCube) {
        same = std::memcmp(&ours[at], &sdl[at], 4) == 0;
      } else {
        for (int c = 0; c < 3; ++c) {
          same = same && std::abs(ours[at + bytes[c]] - std::clamp(rgb[c], 0.0, 255.0)) <= 3;
        }
        same = same && ours[at + layout.otherByte] == sdl[at + layout.otherByte];
      }
      if (!same && mismatches++ < 3) {
        ADD_FAILURE() << where << ": pixel " << x << "," << y << " YUV " << int(line.y[x]) << " "
                      << u + 128 << " " << v + 128 << (inCube ? " inside" : " outside")
                      << " the cube: ours " << int(ours[at + bytes[0]]) << " "
                      << int(ours[at + bytes[1]]) << " " << int(ours[at + bytes[2]]) << ", SDL "
                      << int(sdl[at + bytes[0]]) << " " << int(sdl[at + bytes[1]]) << " "
                      << int(sdl[at + bytes[2]]);
      }
    }
  }
}
const Uint32 kTargetFormats[] = {SDL_PIXELFORMAT_RGB888, SDL_PIXELFORMAT_ARGB8888,
                                 SDL_PIXELFORMAT_BGR888, SDL_PIXELFORMAT_RGBA8888,
                                 SDL_PIXELFORMAT_BGRA8888};

// Each case runs with every code the converter has (the fastest, SSE2, plain).
class YuvLines : public ::testing::TestWithParam<YuvCode> {
 protected:
  void SetUp() override { useYuvCode(GetParam()); }
  void TearDown() override { useYuvCode(YuvCode::kFastest); }
};

TEST_P(YuvLines, ConvertLikeSdlForEveryMatrixChannelOrderAndPlaneLayout) {
  unsigned seed = 1;
  int inside = 0, outside = 0;
  for (auto format : {VideoFrame::Format::kI420, VideoFrame::Format::kNV12}) {
    for (const Matrix& m : kMatrices) {
      for (int width : {16, 87, 2 * 16 + 6}) {
        const Picture picture(format, width, 6, m.lumaLow, m.lumaHigh, m.chromaLow, m.chromaHigh,
                              seed++);
        for (Uint32 target : kTargetFormats) {
          const std::vector<uint8_t> expected =
              sdlConverted(picture, picture.bytes.data(), target, m.mode);
          const auto layout = pixelLayoutOf(target);
          ASSERT_TRUE(layout) << SDL_GetPixelFormatName(target);
          std::vector<uint8_t> ours(expected.size());
          for (int y = 0; y < picture.frame.height; ++y) {
            convertYuvLine(picture.line(y), width, yuvMatrix(m.standard), *layout,
                           ours.data() + static_cast<std::size_t>(y) * width * 4);
          }
          const auto where = (format == VideoFrame::Format::kNV12 ? "NV12 " : "I420 ") +
                             std::string(SDL_GetPixelFormatName(target)) + " mode " +
                             std::to_string(m.mode) + " width " + std::to_string(width);
          compareWithSdl(picture, ours, expected, *layout, m.nominal, where, inside, outside);
        }
      }
    }
  }
  // Random samples give both kinds of colour.
  EXPECT_GT(inside, 1000);
  EXPECT_GT(outside, 1000);
}

TEST_P(YuvLines, ACrossfadeMixedInTheConversionEqualsMixingFirst) {
  struct Weights {
    uint8_t alphaA, alphaB;
    bool fullRange;
  };
  unsigned seed = 100;
  for (auto format : {VideoFrame::Format::kI420, VideoFrame::Format::kNV12}) {
    for (const Weights& w : {Weights{255, 128, false}, Weights{200, 30, false},
                             Weights{90, 0, true}, Weights{255, 255, false}, Weights{1, 1, true}}) {
      const int width = 71, height = 4;
      const Picture a(format, width, height, 16, 235, 16, 240, seed++);
      const Picture b(format, width, height, 16, 235, 16, 240, seed++);
      const FrameMix mix = crossfadeMix(w.alphaA, w.alphaB, w.fullRange);
      const YuvMatrix matrix =
          yuvMatrix(w.fullRange ? YuvStandard::kFullRange : YuvStandard::kBt709);
      const PixelLayout layout = *pixelLayoutOf(SDL_PIXELFORMAT_BGR888);
      std::vector<uint8_t> packed;
      const FrameRegion mixed = mixFrameRegions(a.frame, FrameRegion{0, 0, width, height}, b.frame,
                                                FrameRegion{0, 0, width, height}, mix, packed);
      ASSERT_EQ(mixed.width, width);
      // The mixed planes converted on their own (the conversion above is SDL's).
      Picture mixedPicture = a;
      std::copy(packed.begin(), packed.end(), mixedPicture.bytes.begin());
      std::vector<uint8_t> expected(static_cast<std::size_t>(width) * height * 4);
      for (int y = 0; y < height; ++y) {
        convertYuvLine(mixedPicture.line(y), width, matrix, layout,
                       expected.data() + static_cast<std::size_t>(y) * width * 4);
      }
      std::vector<uint8_t> ours(expected.size());
      for (int y = 0; y < height; ++y) {
        convertMixedYuvLines(a.line(y), b.line(y), mix, width, matrix, layout,
                             ours.data() + static_cast<std::size_t>(y) * width * 4);
      }
      EXPECT_EQ(ours, expected) << int(w.alphaA) << "/" << int(w.alphaB);
    }
  }
}

TEST_P(YuvLines, BlueOutsideTheCubeSaturatesInsteadOfWrapping) {
  // Lines 16 pixels wide, so that the vector code converts them too: blue far past 255 stays 255
  // and far below 0 stays 0 (SDL shows the second as full blue).
  struct Case {
    uint8_t y, u, v, blue;
  };
  for (const Case& c : {Case{255, 255, 0, 255}, Case{16, 45, 109, 0}, Case{20, 0, 128, 0}}) {
    const std::vector<uint8_t> y(16, c.y), u(8, c.u), v(8, c.v);
    std::vector<uint8_t> out(16 * 4);
    const PixelLayout layout;  // blue in byte 0
    convertYuvLine(YuvLine{y.data(), u.data(), v.data(), 1}, 16, yuvMatrix(YuvStandard::kBt601),
                   layout, out.data());
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(out[4 * x], c.blue)
          << int(c.y) << " " << int(c.u) << " " << int(c.v) << " at " << x;
  }
}

TEST_P(YuvLines, LinesWrittenPastTheCacheHoldTheSameBytes) {
  // Streamed stores need aligned pixels: lines starting on a 64-byte boundary and one byte past it
  // (which must fall back), widths with and without a vector tail. The bytes round each line are
  // left alone.
  const FrameMix mix = crossfadeMix(200, 90, false);
  const YuvMatrix matrix = yuvMatrix(YuvStandard::kBt709);
  const PixelLayout layout;
  unsigned seed = 300;
  for (auto format : {VideoFrame::Format::kI420, VideoFrame::Format::kNV12}) {
    for (int width : {64, 1920, 70, 18}) {
      const Picture a(format, width, 2, 16, 235, 16, 240, seed++);
      const Picture b(format, width, 2, 16, 235, 16, 240, seed++);
      for (std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
        const std::size_t bytes = static_cast<std::size_t>(width) * 4;
        std::vector<uint8_t> cached(bytes + 192, 0xee), streamed(bytes + 192, 0xee);
        auto at = [offset](std::vector<uint8_t>& v) {
          const auto address = reinterpret_cast<std::uintptr_t>(v.data());
          return v.data() + 64 - address % 64 + offset;  // room for a byte before
        };
        // The line and a byte either side of it.
        auto same = [&]() {
          return std::equal(at(cached) - 1, at(cached) + bytes + 1, at(streamed) - 1);
        };
        convertYuvLine(a.line(1), width, matrix, layout, at(cached));
        convertYuvLine(a.line(1), width, matrix, layout, at(streamed), PixelStore::kStreaming);
        EXPECT_TRUE(same()) << "width " << width << " offset " << offset;
        convertMixedYuvLines(a.line(0), b.line(0), mix, width, matrix, layout, at(cached));
        convertMixedYuvLines(a.line(0), b.line(0), mix, width, matrix, layout, at(streamed),
                             PixelStore::kStreaming);
        EXPECT_TRUE(same()) << "mixed, width " << width << " offset " << offset;
        EXPECT_EQ(at(streamed)[-1], 0xee);
        EXPECT_EQ(at(streamed)[bytes], 0xee);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCode, YuvLines,
                         ::testing::Values(YuvCode::kFastest, YuvCode::kSse2, YuvCode::kPlain));

TEST(PixelLayouts, OnlyWholeByteChannelsHaveALayout) {
  EXPECT_FALSE(pixelLayoutOf(SDL_PIXELFORMAT_RGB565));
  EXPECT_FALSE(pixelLayoutOf(SDL_PIXELFORMAT_ARGB2101010));
  EXPECT_FALSE(pixelLayoutOf(SDL_PIXELFORMAT_RGB24));
}

}  // namespace
}  // namespace kavlo::output::sdl
