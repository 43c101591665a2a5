// What the CPU compositor puts into a surface: frames converted at their own size and aspect-filled
// when scaled, crossfades as the layers blended one by one, exact blends for fills, black where
// nothing covers (also when the bottom frame cannot be drawn), a fading layer converted once
// however often the fade redraws it, and frames scaled once however often a crossfade redraws
// them. No display needed: the painter draws into a plain 32-bit surface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "output/platform/sdl/surface_compositor.h"
#include "tests/output/sdl/i420_still.h"

namespace kavlo::output::sdl {
namespace {

struct Pixel {
  int r = 0, g = 0, b = 0;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "(" << p.r << "," << p.g << "," << p.b << ")";
}

// round((over × alpha + under × (255 − alpha)) / 255), what a blend is to give per channel.
int blended(int over, int under, int alpha) {
  return static_cast<int>(std::lround((over * alpha + under * (255.0 - alpha)) / 255));
}

class SurfacePainterTest : public ::testing::Test {
 protected:
  SurfacePainterTest() : target_(SDL_CreateRGBSurfaceWithFormat(0, 64, 36, 32, kFormat)) {}

  Pixel at(int x, int y) const {
    Uint32 value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(target_->pixels) + y * target_->pitch + x * 4,
                4);
    Uint8 r = 0, g = 0, b = 0;
    SDL_GetRGB(value, target_->format, &r, &g, &b);
    return Pixel{r, g, b};
  }

  void fillTarget(uint8_t r, uint8_t g, uint8_t b) {
    SDL_FillRect(target_.get(), nullptr, SDL_MapRGB(target_->format, r, g, b));
  }

  static std::shared_ptr<const VideoFrame> still(int width, int height, int r, int g, int b) {
    I420Still source(width, height, r, g, b);
    return source.frameForDisplay(0);
  }

  // A video op aspect-filling dest with frame.
  static DrawOp video(uint64_t layerId, std::shared_ptr<const VideoFrame> frame, uint8_t alpha,
                      PixelRect dest = PixelRect{0, 0, 64, 36}) {
    DrawOp op;
    op.kind = DrawOp::Kind::kVideo;
    op.destination = dest;
    op.alpha = alpha;
    op.layerId = layerId;
    op.frameSerial = frame->serial;
    op.sourceRect = aspectFillSource(frame->width, frame->height, dest.width, dest.height);
    op.frame = std::move(frame);
    return op;
  }

  static DrawOp fill(uint8_t r, uint8_t g, uint8_t b, uint8_t alpha) {
    DrawOp op;
    op.kind = DrawOp::Kind::kFill;
    op.destination = PixelRect{0, 0, 64, 36};
    op.red = r;
    op.green = g;
    op.blue = b;
    op.alpha = alpha;
    return op;
  }

  Pixel paintOne(const DrawOp& op) {
    DrawPlan plan;
    plan.ops.push_back(op);
    painter_.paint(plan, target_.get());
    return at(32, 18);
  }

  static constexpr Uint32 kFormat = SDL_PIXELFORMAT_RGB888;
  SurfaceHandle target_;
  SurfacePainter painter_;
};

TEST_F(SurfacePainterTest, OpaqueFramesShowTheirColourAtTheirOwnSizeAndScaled) {
  // At its own size, placed in the middle: the frame's colour inside, black around it.
  DrawPlan plan;
  plan.ops.push_back(video(1, still(32, 18, 255, 0, 0), 255, PixelRect{16, 9, 32, 18}));
  fillTarget(255, 255, 255);
  painter_.paint(plan, target_.get());
  const Pixel red = at(32, 18);
  EXPECT_NEAR(red.r, 255, 3);
  EXPECT_NEAR(red.g, 0, 3);
  EXPECT_NEAR(red.b, 0, 3);
  EXPECT_EQ(at(16, 9), red);
  EXPECT_EQ(at(47, 26), red);
  for (auto [x, y] : {std::pair{15, 18}, {48, 18}, {32, 8}, {32, 27}, {0, 0}}) {
    EXPECT_EQ(at(x, y), (Pixel{0, 0, 0})) << x << "," << y;
  }

  // A 4:3 frame, red on the left half and blue on the right, scaled up to fill 16:9: the
  // overflow is cropped at top and bottom, so both halves reach the edges.
  auto halves = std::make_shared<VideoFrame>(*still(320, 240, 255, 0, 0));
  auto blue = still(320, 240, 0, 0, 255);
  auto bytes = std::make_shared<std::vector<uint8_t>>(
      static_cast<const uint8_t*>(halves->planes[0]),
      static_cast<const uint8_t*>(halves->planes[0]) + 320 * 240 * 3 / 2);
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? 320 : 160;
    const int height = plane == 0 ? 240 : 120;
    uint8_t* out = bytes->data() + (plane == 0 ? 0 : 320 * 240 + (plane - 1) * 160 * 120);
    for (int y = 0; y < height; ++y) {
      for (int x = width / 2; x < width; ++x)
        out[y * width + x] = blue->planes[plane][y * width + x];
    }
    halves->planes[plane] = out;
  }
  halves->storage = bytes;
  paintOne(video(2, halves, 255));
  EXPECT_NEAR(at(0, 0).r, 255, 3);
  EXPECT_NEAR(at(0, 35).r, 255, 3);
  EXPECT_NEAR(at(63, 0).b, 255, 3);
  EXPECT_NEAR(at(63, 35).b, 255, 3);
  EXPECT_NEAR(at(63, 35).r, 0, 3);
}

TEST_F(SurfacePainterTest, CrossfadesBlendLikeTheLayersOneByOne) {
  // Frames at the picture's own size and scaled ones alike are mixed before their conversion (to
  // within one step of blending the converted layers).
  struct Size {
    int width, height, tolerance;
  };
  for (const Size& size : {Size{64, 36, 1}, Size{32, 18, 1}}) {
    auto red = still(size.width, size.height, 255, 0, 0);
    auto blue = still(size.width, size.height, 0, 0, 255);
    const Pixel redAlone = paintOne(video(1, red, 255));
    const Pixel blueAlone = paintOne(video(2, blue, 255));
    struct Case {
      uint8_t alphaA, alphaB;
    };
    for (const Case& c : {Case{128, 128}, Case{255, 64}, Case{1, 254}, Case{200, 0}}) {
      DrawPlan plan;
      if (c.alphaA > 0) plan.ops.push_back(video(1, red, c.alphaA));
      if (c.alphaB > 0) plan.ops.push_back(video(2, blue, c.alphaB));
      fillTarget(255, 255, 255);  // whatever was shown before must not show through
      painter_.paint(plan, target_.get());
      const Pixel under{blended(redAlone.r, 0, c.alphaA), blended(redAlone.g, 0, c.alphaA),
                        blended(redAlone.b, 0, c.alphaA)};
      const Pixel expected{blended(blueAlone.r, under.r, c.alphaB),
                           blended(blueAlone.g, under.g, c.alphaB),
                           blended(blueAlone.b, under.b, c.alphaB)};
      for (auto [x, y] : {std::pair{5, 5}, {63, 35}}) {
        const Pixel p = at(x, y);
        EXPECT_NEAR(p.r, expected.r, size.tolerance) << size.width << " " << int(c.alphaA) << "/"
                                                     << int(c.alphaB) << " at " << x << "," << y;
        EXPECT_NEAR(p.g, expected.g, size.tolerance);
        EXPECT_NEAR(p.b, expected.b, size.tolerance);
      }
    }
    // On the window's black background, and under a half-dimmed blackout, which dims it.
    DrawPlan plan;
    plan.ops.push_back(fill(0, 0, 0, 255));
    plan.ops.push_back(video(1, red, 128));
    plan.ops.push_back(video(2, blue, 128));
    painter_.paint(plan, target_.get());
    const Pixel crossfade = at(9, 9);
    EXPECT_NEAR(crossfade.r, blended(blueAlone.r, blended(redAlone.r, 0, 128), 128),
                size.tolerance);
    EXPECT_NEAR(crossfade.b, blended(blueAlone.b, blended(redAlone.b, 0, 128), 128),
                size.tolerance);
    plan.ops.push_back(fill(0, 0, 0, 128));
    painter_.paint(plan, target_.get());
    EXPECT_EQ(at(9, 9), (Pixel{blended(0, crossfade.r, 128), blended(0, crossfade.g, 128),
                               blended(0, crossfade.b, 128)}));
  }
}

TEST_F(SurfacePainterTest, FillsBlendExactly) {
  const Pixel red = paintOne(video(1, still(64, 36, 255, 0, 0), 255));
  // A translucent grey fill over a frame, then the blackout fully on.
  DrawPlan plan;
  plan.ops.push_back(video(1, still(64, 36, 255, 0, 0), 255));
  plan.ops.push_back(fill(100, 150, 200, 77));
  painter_.paint(plan, target_.get());
  EXPECT_EQ(at(9, 9),
            (Pixel{blended(100, red.r, 77), blended(150, red.g, 77), blended(200, red.b, 77)}));
  plan.ops.push_back(fill(0, 0, 0, 255));
  painter_.paint(plan, target_.get());
  EXPECT_EQ(at(9, 9), (Pixel{0, 0, 0}));
  // A translucent fill alone lies over black.
  fillTarget(255, 255, 255);
  EXPECT_EQ(paintOne(fill(200, 100, 50, 128)),
            (Pixel{blended(200, 0, 128), blended(100, 0, 128), blended(50, 0, 128)}));
}

TEST_F(SurfacePainterTest, FramesAtTheirOwnSizeCrossfadeWithOneConversionAPicture) {
  auto red = still(64, 36, 255, 0, 0);
  auto blue = still(64, 36, 0, 0, 255);
  for (int alpha = 10; alpha < 250; alpha += 40) {
    DrawPlan plan;
    plan.ops.push_back(fill(0, 0, 0, 255));  // the window's background
    plan.ops.push_back(video(1, red, static_cast<uint8_t>(255 - alpha)));
    plan.ops.push_back(video(2, blue, static_cast<uint8_t>(alpha)));
    painter_.paint(plan, target_.get());
  }
  EXPECT_EQ(painter_.conversions(), 6u);
}

TEST_F(SurfacePainterTest, AFadeRedrawConvertsNothingUntilANewFrameComes) {
  // One scaled layer fading in over black: converted once, then only dimmed.
  auto frameA = still(320, 240, 255, 0, 0);
  for (int alpha = 10; alpha < 250; alpha += 40) {
    paintOne(video(1, frameA, static_cast<uint8_t>(alpha)));
  }
  EXPECT_EQ(painter_.conversions(), 1u);
  EXPECT_EQ(painter_.scalings(), 1u);
}

TEST_F(SurfacePainterTest, ACrossfadeOfScaledFramesScalesEachNewFrameOnce) {
  // Scaled to the window once a new frame, then mixed and converted once a picture.
  auto frameA = still(320, 240, 255, 0, 0);
  auto frameB = still(320, 240, 0, 0, 255);
  for (int alpha = 10; alpha < 250; alpha += 40) {
    DrawPlan plan;
    plan.ops.push_back(video(1, frameA, static_cast<uint8_t>(255 - alpha)));
    plan.ops.push_back(video(2, frameB, static_cast<uint8_t>(alpha)));
    painter_.paint(plan, target_.get());
  }
  EXPECT_EQ(painter_.scalings(), 2u);
  EXPECT_EQ(painter_.conversions(), 6u);

  auto next = std::make_shared<VideoFrame>(*frameB);
  next->serial = frameB->serial + 1;
  DrawPlan plan;
  plan.ops.push_back(video(1, frameA, 100));
  plan.ops.push_back(video(2, next, 100));
  painter_.paint(plan, target_.get());
  EXPECT_EQ(painter_.scalings(), 3u);
  EXPECT_EQ(painter_.conversions(), 7u);
}

TEST_F(SurfacePainterTest, ABottomFrameThatCannotBeDrawnLeavesBlackNotThePictureBefore) {
  auto broken = std::make_shared<VideoFrame>(*still(64, 36, 0, 255, 0));
  broken->planes[1] = nullptr;
  for (uint8_t alpha : {uint8_t{255}, uint8_t{128}}) {
    fillTarget(255, 255, 255);
    EXPECT_EQ(paintOne(video(1, broken, alpha)), (Pixel{0, 0, 0})) << int(alpha);
  }
}

}  // namespace
}  // namespace kavlo::output::sdl
