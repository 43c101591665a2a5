// Scaling a plane of a frame: every output sample is the bilinear mix of the source samples round
// its centre (within one level of the exact mix), for up- and downscaling, one channel of an
// interleaved plane, and the same size (an exact copy).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "output/platform/sdl/plane_scaler.h"

namespace kavlo::output::sdl {
namespace {

// The exact bilinear sample of source at output sample (x, y) of width × height.
double bilinear(const PlaneView& source, int x, int y, int width, int height) {
  auto position = [](int i, int count, int size, int& left, int& right) {
    const double at = std::clamp((i + 0.5) * size / count - 0.5, 0.0, size - 1.0);
    left = static_cast<int>(at);
    right = std::min(left + 1, size - 1);
    return at - left;
  };
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  const double fx = position(x, width, source.width, x0, x1);
  const double fy = position(y, height, source.height, y0, y1);
  auto at = [&source](int sx, int sy) {
    return static_cast<double>(source.data[sy * source.pitch + sx * source.step]);
  };
  return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
         (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

TEST(PlaneScaler, SamplesAreTheBilinearMixRoundTheirCentre) {
  struct Case {
    int sourceWidth, sourceHeight, step, width, height;
  };
  std::mt19937 random(7);
  PlaneScaler scaler;  // one scaler for every case: its tables follow the sizes
  for (const Case& c : {Case{64, 36, 1, 96, 54}, Case{1280, 8, 1, 1920, 12}, Case{40, 30, 2, 17, 9},
                        Case{33, 17, 1, 33, 17}, Case{7, 5, 2, 64, 3}, Case{1, 1, 1, 4, 4},
                        Case{50, 9, 1, 77, 14}, Case{100, 12, 1, 37, 5}}) {
    const int pitch = c.sourceWidth * c.step + 3;
    std::vector<uint8_t> bytes(static_cast<std::size_t>(pitch) * c.sourceHeight);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    const PlaneView source{bytes.data(), pitch, c.sourceWidth, c.sourceHeight, c.step};
    std::vector<uint8_t> out(static_cast<std::size_t>(c.width + 5) * c.height, 0xee);
    scaler.scale(source, out.data(), c.width + 5, c.width, c.height);
    int worst = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const double expected = bilinear(source, x, y, c.width, c.height);
        const int got = out[static_cast<std::size_t>(y) * (c.width + 5) + x];
        worst = std::max(worst, static_cast<int>(std::ceil(std::abs(got - expected) - 0.5)));
        if (c.sourceWidth == c.width && c.sourceHeight == c.height) {
          ASSERT_EQ(got, bytes[static_cast<std::size_t>(y) * pitch + x * c.step]) << x << "," << y;
        }
      }
      // Past the width, the line's padding is left alone.
      EXPECT_EQ(out[static_cast<std::size_t>(y) * (c.width + 5) + c.width], 0xee);
    }
    EXPECT_LE(worst, 1) << c.sourceWidth << "x" << c.sourceHeight << " -> " << c.width << "x"
                        << c.height;
  }
}

}  // namespace
}  // namespace kavlo::output::sdl
