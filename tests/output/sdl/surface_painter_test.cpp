// What the CPU compositor puts into a surface: frames converted at their own size and aspect-filled
// when scaled, crossfades as the layers blended one by one, exact blends for fills, black where
// nothing covers (also when the bottom frame cannot be drawn), a fading layer converted once
// however often the fade redraws it, frames scaled once however often a crossfade redraws
// them, and frames scaled line by line as they are converted giving the bytes of scaling them
// first. No display needed: the painter draws into a plain 32-bit surface.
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

// A frame of noise (so that any misplaced sample shows), I420 or NV12, with padded lines.
std::shared_ptr<const VideoFrame> noiseFrame(int width, int height, VideoFrame::Format format,
                                             uint64_t serial, uint32_t seed) {
  const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  const int lumaPitch = width + 6;
  const int chromaPitch =
      format == VideoFrame::Format::kNV12 ? 2 * chromaWidth + 4 : chromaWidth + 2;
  const std::size_t lumaBytes = static_cast<std::size_t>(lumaPitch) * height;
  const std::size_t chromaBytes = static_cast<std::size_t>(chromaPitch) * chromaHeight;
  auto bytes = std::make_shared<std::vector<uint8_t>>(lumaBytes + 2 * chromaBytes);
  for (uint8_t& b : *bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(16 + (seed >> 24) % 220);
  }
  auto frame = std::make_shared<VideoFrame>();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->planes[0] = bytes->data();
  frame->planes[1] = bytes->data() + lumaBytes;
  frame->planes[2] = format == VideoFrame::Format::kNV12 ? nullptr : frame->planes[1] + chromaBytes;
  frame->pitches[0] = lumaPitch;
  frame->pitches[1] = chromaPitch;
  frame->pitches[2] = format == VideoFrame::Format::kNV12 ? 0 : chromaPitch;
  frame->serial = serial;
  frame->storage = bytes;
  return frame;
}

// The part of frame an op shows, scaled to width x height in I420 a plane at a time: the frame
// the painter drew from before it scaled lines as it converted them.
std::shared_ptr<const VideoFrame> scaledWhole(const VideoFrame& frame, const SourceRect& source,
                                              int width, int height) {
  const FrameRegion r =
      clampFrameRegion(frame, FrameRegion{source.x, source.y, source.width, source.height});
  const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<std::size_t>(width) * height +
                                                      2 * static_cast<std::size_t>(chromaWidth) *
                                                          chromaHeight);
  PlaneScaler scaler;
  scaler.scale(PlaneView{frame.planes[0] + r.y * frame.pitches[0] + r.x, frame.pitches[0], r.width,
                         r.height, 1},
               bytes->data(), width, width, height);
  const bool nv12 = frame.format == VideoFrame::Format::kNV12;
  for (int plane = 1; plane < 3; ++plane) {
    const uint8_t* base = nv12 ? frame.planes[1] + (plane - 1) : frame.planes[plane];
    const int step = nv12 ? 2 : 1;
    scaler.scale(
        PlaneView{base + (r.y / 2) * frame.pitches[1] + (r.x / 2) * step,
                  frame.pitches[nv12 ? 1 : plane], (r.width + 1) / 2, (r.height + 1) / 2, step},
        bytes->data() + width * height + (plane - 1) * chromaWidth * chromaHeight, chromaWidth,
        chromaWidth, chromaHeight);
  }
  auto out = std::make_shared<VideoFrame>();
  out->width = width;
  out->height = height;
  out->planes[0] = bytes->data();
  out->planes[1] = bytes->data() + width * height;
  out->planes[2] = out->planes[1] + chromaWidth * chromaHeight;
  out->pitches[0] = width;
  out->pitches[1] = out->pitches[2] = chromaWidth;
  out->serial = frame.serial;
  out->storage = bytes;
  return out;
}

TEST(SurfacePainterScaledLines, ScalingLinesAsTheyAreConvertedGivesTheBytesOfScalingFirst) {
  using Format = VideoFrame::Format;
  struct Layer {
    int width, height;
    Format format;
    uint8_t alpha;
    PixelRect destination;  // empty: the whole target
  };
  struct Case {
    const char* name;
    int targetWidth, targetHeight;
    std::vector<Layer> layers;
  };
  const std::vector<Case> cases = {
      {"one deck, I420", 64, 36, {{40, 24, Format::kI420, 255, {}}}},
      {"one deck, NV12", 64, 36, {{40, 24, Format::kNV12, 255, {}}}},
      {"one 720p deck in a 1080p window", 1920, 1080, {{1280, 720, Format::kI420, 255, {}}}},
      {"a 4:3 deck cropped to fill", 64, 36, {{320, 240, Format::kI420, 255, {}}}},
      {"a deck larger than the window", 64, 36, {{40, 24, Format::kI420, 255, {-8, -6, 80, 48}}}},
      {"a deck in part of the window", 64, 36, {{40, 24, Format::kNV12, 255, {10, 4, 50, 30}}}},
      {"720p decks crossfading in 1080p",
       1920,
       1080,
       {{1280, 720, Format::kI420, 150, {}}, {1280, 720, Format::kNV12, 105, {}}}},
      {"a scaled deck and one at its own size crossfading",
       64,
       36,
       {{40, 24, Format::kI420, 60, {}}, {64, 36, Format::kI420, 195, {}}}},
      {"decks larger than the window crossfading",
       64,
       36,
       {{40, 24, Format::kI420, 100, {-8, -6, 80, 48}},
        {30, 20, Format::kNV12, 155, {-8, -6, 80, 48}}}},
  };
  for (const auto& c : cases) {
    const auto format = SDL_PIXELFORMAT_RGB888;
    SurfaceHandle fused(
        SDL_CreateRGBSurfaceWithFormat(0, c.targetWidth, c.targetHeight, 32, format));
    SurfaceHandle whole(
        SDL_CreateRGBSurfaceWithFormat(0, c.targetWidth, c.targetHeight, 32, format));
    SurfacePainter painter, reference;
    // Twice: first with every frame new, then again with the same frames at other alphas (a
    // crossfade redrawn reads the frames it scaled the first time).
    for (int round = 0; round < 2; ++round) {
      DrawPlan plan, scaledFirst;
      plan.ops.push_back(DrawOp{});  // the window's black background
      plan.ops.back().destination = PixelRect{0, 0, float(c.targetWidth), float(c.targetHeight)};
      plan.ops.back().alpha = 255;
      scaledFirst.ops.push_back(plan.ops.back());
      uint64_t id = 1;
      for (const Layer& layer : c.layers) {
        DrawOp op;
        op.kind = DrawOp::Kind::kVideo;
        op.destination = layer.destination.width > 0
                             ? layer.destination
                             : PixelRect{0, 0, float(c.targetWidth), float(c.targetHeight)};
        op.alpha = static_cast<uint8_t>(round == 0 || layer.alpha == 255 ? layer.alpha
                                                                         : 255 - layer.alpha);
        op.layerId = id;
        op.frame = noiseFrame(layer.width, layer.height, layer.format, 1, 7 * id++);
        op.frameSerial = op.frame->serial;
        op.sourceRect = aspectFillSource(layer.width, layer.height, op.destination.width,
                                         op.destination.height);
        DrawOp same = op;
        same.frame = scaledWhole(*op.frame, op.sourceRect, static_cast<int>(op.destination.width),
                                 static_cast<int>(op.destination.height));
        same.sourceRect = SourceRect{0, 0, same.frame->width, same.frame->height};
        same.layerId += 100;
        plan.ops.push_back(op);
        scaledFirst.ops.push_back(same);
      }
      painter.paint(plan, fused.get());
      reference.paint(scaledFirst, whole.get());
      int differing = 0;
      for (int y = 0; y < c.targetHeight; ++y) {
        differing += std::memcmp(static_cast<const uint8_t*>(fused->pixels) + y * fused->pitch,
                                 static_cast<const uint8_t*>(whole->pixels) + y * whole->pitch,
                                 static_cast<std::size_t>(c.targetWidth) * 4) != 0;
      }
      EXPECT_EQ(differing, 0) << c.name << ", round " << round << ": lines that differ";
    }
  }
}

}  // namespace
}  // namespace kavlo::output::sdl
