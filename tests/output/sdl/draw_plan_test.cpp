// How the layer tree becomes a picture: order, alpha, aspect fill, what is hidden, and when two
// pictures are the same (no redraw).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "output/platform/sdl/draw_plan.h"
#include "output/platform/sdl/screen_geometry.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output::sdl {
namespace {

using kavlo::output::testing::FakeHostClock;

class StillSource : public VideoFrameSource {
 public:
  StillSource(int width, int height) {
    frame_ = std::make_shared<VideoFrame>();
    frame_->width = width;
    frame_->height = height;
    frame_->serial = 1;
  }
  std::shared_ptr<const VideoFrame> frameForDisplay(double displayHostTime) override {
    askedTimes.push_back(displayHostTime);
    return empty ? nullptr : frame_;
  }
  void nextFrame() {
    auto next = std::make_shared<VideoFrame>(*frame_);
    next->serial = frame_->serial + 1;
    frame_ = next;
  }
  std::vector<double> askedTimes;
  bool empty = false;

 private:
  std::shared_ptr<VideoFrame> frame_;
};

TEST(AspectFill, CropsTheOverflowEvenly) {
  struct Case {
    int frameWidth, frameHeight;
    double width, height;
    SourceRect expected;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1280, 720, {0, 0, 1920, 1080}},     // same aspect: everything shows
      {1920, 1080, 1000, 1000, {420, 0, 1080, 1080}},  // square output: sides cropped
      {1080, 1920, 1920, 1080, {0, 656, 1080, 608}},   // portrait clip on a wide output
      {640, 480, 1920, 1080, {0, 60, 640, 360}},
      {320, 240, 0, 100, {0, 0, 320, 240}},  // empty destination: the whole frame
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aspectFillSource(c.frameWidth, c.frameHeight, c.width, c.height), c.expected)
        << c.frameWidth << "x" << c.frameHeight << " into " << c.width << "x" << c.height;
  }
}

TEST(ScreenGeometry, FlipsBetweenTopLeftAndBottomLeftOrigins) {
  // Two 1920x1080 displays side by side; the first display's bottom edge is the reference.
  struct Case {
    Rect platform;
    Rect logic;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}},
      {{320, 180, 1280, 720}, {320, 180, 1280, 720}},
      {{100, 0, 1280, 720}, {100, 360, 1280, 720}},  // at the top edge
      {{0, 1080, 800, 600}, {0, -600, 800, 600}},    // a display below the first one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flipVertically(c.platform, 1080), c.logic);
    EXPECT_EQ(flipVertically(c.logic, 1080), c.platform);
  }
  EXPECT_EQ(nominalRefreshHz(0), 60);
  EXPECT_EQ(nominalRefreshHz(75), 75);
}

// The output window's tree: content (black), deck A, deck B, blackout (black, opacity 0).
class DrawPlanTest : public ::testing::Test {
 protected:
  DrawPlanTest() {
    root_->setFrame(Rect{0, 0, 1280, 720});
    root_->setBackgroundColor(Color::black());
    for (SdlLayer* layer : {deckA_.get(), deckB_.get(), blackout_.get()}) {
      layer->setFrame(Rect{0, 0, 1280, 720});
      root_->addSublayer(*layer);
    }
    deckA_->setVideoContent(&sourceA_, ContentGravity::kResizeAspectFill);
    deckB_->setVideoContent(&sourceB_, ContentGravity::kResizeAspectFill);
    deckB_->setOpacity(0);
    blackout_->setBackgroundColor(Color::black());
    blackout_->setOpacity(0);
    geometry_.widthPoints = 1280;
    geometry_.heightPoints = 720;
  }

  DrawPlan build(double time) {
    DrawPlan plan;
    buildDrawPlan(*root_, time, geometry_, plan);
    return plan;
  }

  FakeHostClock clock_;
  SdlLayerFactory factory_{clock_};
  std::unique_ptr<SdlLayer> root_ = factory_.createSdlLayer();
  std::unique_ptr<SdlLayer> deckA_ = factory_.createSdlLayer();
  std::unique_ptr<SdlLayer> deckB_ = factory_.createSdlLayer();
  std::unique_ptr<SdlLayer> blackout_ = factory_.createSdlLayer();
  StillSource sourceA_{1920, 1080};
  StillSource sourceB_{1920, 1080};
  OutputGeometry geometry_;
};

TEST_F(DrawPlanTest, DrawsBottomToTopWithTheOpacitiesOfTheDisplayTime) {
  deckB_->setOpacity(0.5f);
  const DrawPlan plan = build(10);
  ASSERT_EQ(plan.ops.size(), 2u);  // the black content fill lies under deck A's opaque frame
  EXPECT_EQ(plan.ops[0].kind, DrawOp::Kind::kVideo);
  EXPECT_EQ(plan.ops[0].layerId, deckA_->id());
  EXPECT_EQ(plan.ops[0].alpha, 255);
  EXPECT_EQ(plan.ops[1].layerId, deckB_->id());
  EXPECT_EQ(plan.ops[1].alpha, 128);
  EXPECT_EQ(plan.ops[1].destination, (PixelRect{0, 0, 1280, 720}));
  EXPECT_EQ(plan.ops[1].sourceRect, (SourceRect{0, 0, 1920, 1080}));
  // Both sources were asked for the picture's display time.
  EXPECT_EQ(sourceA_.askedTimes, std::vector<double>{10});
  EXPECT_EQ(sourceB_.askedTimes, std::vector<double>{10});
  EXPECT_TRUE(plan.dynamic);
}

TEST_F(DrawPlanTest, HiddenLayersAreAskedButNotDrawn) {
  blackout_->setOpacity(1);
  const DrawPlan plan = build(3);
  ASSERT_EQ(plan.ops.size(), 1u);
  EXPECT_EQ(plan.ops[0].kind, DrawOp::Kind::kFill);  // the blackout covers everything
  EXPECT_EQ(sourceA_.askedTimes.size(), 1u);
  EXPECT_EQ(sourceB_.askedTimes.size(), 1u);
  EXPECT_EQ(plan.layers.size(), 4u);
}

TEST_F(DrawPlanTest, ParentOpacityMultipliesAndFramesNest) {
  auto inner = factory_.createSdlLayer();
  inner->setFrame(Rect{100, 50, 200, 100});
  inner->setBackgroundColor(Color{1, 0, 0, 1});
  inner->setOpacity(0.5f);
  blackout_->setOpacity(0.5f);
  blackout_->addSublayer(*inner);
  const DrawPlan plan = build(0);
  const DrawOp& op = plan.ops.back();
  EXPECT_EQ(op.red, 255);
  EXPECT_EQ(op.alpha, 64);  // 0.5 × 0.5
  // 100 points from the left; its top edge 150 points above the bottom of a 720-point output.
  EXPECT_EQ(op.destination, (PixelRect{100, 720 - 150, 200, 100}));
}

TEST_F(DrawPlanTest, SamePictureUntilSomethingVisibleChanges) {
  const DrawPlan first = build(1);
  EXPECT_TRUE(build(2).samePicture(first));

  deckB_->setOpacity(0.001f);  // below half a step of 8-bit alpha: looks the same
  EXPECT_TRUE(build(3).samePicture(first));

  sourceA_.nextFrame();
  const DrawPlan newFrame = build(4);
  EXPECT_FALSE(newFrame.samePicture(first));

  blackout_->setOpacity(1);
  const DrawPlan covered = build(5);
  EXPECT_FALSE(covered.samePicture(newFrame));
  sourceA_.nextFrame();  // a new frame under the blackout changes nothing on screen
  EXPECT_TRUE(build(6).samePicture(covered));
}

TEST_F(DrawPlanTest, RunningFadeMakesThePlanDynamic) {
  deckA_->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
  deckB_->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
  EXPECT_FALSE(build(clock_.nowSeconds()).dynamic);

  OpacityAnimation fade;
  fade.fromValue = 0;
  fade.toValue = 1;
  fade.durationSeconds = 1;
  blackout_->setOpacity(1);
  blackout_->addOpacityAnimation("kavlo-opacity", fade);
  const double start = clock_.nowSeconds();
  const DrawPlan early = build(start + 0.25);
  EXPECT_TRUE(early.dynamic);
  const DrawPlan middle = build(start + 0.5);
  EXPECT_FALSE(middle.samePicture(early));
  EXPECT_EQ(middle.ops.back().alpha, 128);
  EXPECT_FALSE(build(start + 1).dynamic);
}

TEST_F(DrawPlanTest, TranslucentDeckWithABackgroundDoesNotDarkenTheDeckBelow) {
  // Decks carry a black background; half-way through a crossfade deck B's frame must blend with
  // deck A's, not with B's own black.
  deckA_->setBackgroundColor(Color::black());
  deckB_->setBackgroundColor(Color::black());
  deckA_->setOpacity(0.5f);
  deckB_->setOpacity(0.5f);
  const DrawPlan plan = build(0);
  ASSERT_EQ(plan.ops.size(), 3u);
  EXPECT_EQ(plan.ops[0].kind, DrawOp::Kind::kFill);  // the window's black
  EXPECT_EQ(plan.ops[1].kind, DrawOp::Kind::kVideo);
  EXPECT_EQ(plan.ops[1].layerId, deckA_->id());
  EXPECT_EQ(plan.ops[2].kind, DrawOp::Kind::kVideo);
  EXPECT_EQ(plan.ops[2].layerId, deckB_->id());
}

TEST_F(DrawPlanTest, SourceWithoutAFrameShowsTheBackground) {
  sourceA_.empty = true;
  deckA_->setBackgroundColor(Color{0, 0, 1, 1});
  const DrawPlan plan = build(0);
  ASSERT_EQ(plan.ops.size(), 1u);
  EXPECT_EQ(plan.ops[0].kind, DrawOp::Kind::kFill);
  EXPECT_EQ(plan.ops[0].blue, 255);
}

}  // namespace
}  // namespace kavlo::output::sdl
