// The ease-in-ease-out curve and how a layer's on-screen opacity follows its keyed animations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "output/platform/sdl/easing.h"
#include "output/platform/sdl/sdl_layer.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output::sdl {
namespace {

using kavlo::output::testing::FakeHostClock;

// y at x on the curve (0.42, 0), (0.58, 1), found by walking its parametric form finely: an
// oracle that shares nothing with the solver under test.
double parametricEase(double x) {
  // One coordinate of a cubic Bezier whose end points are 0 and 1: the term for the start vanishes
  // and the one for the end is t cubed. The same t put through both coordinates gives one point of
  // the curve.
  auto bezier = [](double p1, double p2, double t) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  constexpr int kSteps = 200000;
  double previousX = 0;
  double previousY = 0;
  for (int i = 1; i <= kSteps; ++i) {
    const double t = static_cast<double>(i) / kSteps;
    const double curveX = bezier(0.42, 0.58, t);
    const double curveY = bezier(0, 1, t);
    if (curveX >= x) {
      // The first sample at or past x and the one before it bracket the answer, so a straight line
      // between them is enough at this step size. For x = 0 the share is 0 and the result is 0.
      const double share = (x - previousX) / (curveX - previousX);
      return previousY + share * (curveY - previousY);
    }
    previousX = curveX;
    previousY = curveY;
  }
  // Reached when x lies beyond the last sample, as when the caller's summed steps end a hair above
  // 1.
  return 1;
}

TEST(EaseInEaseOut, FollowsTheCurveAndIsSymmetric) {
  const auto& curve = easeInEaseOut();
  // The bound sits slightly above 1 because adding 0.05 twenty times need not give exactly 1, and
  // the end point must still be tested.
  for (double x = 0; x <= 1.0001; x += 0.05) {
    EXPECT_NEAR(curve.valueAt(x), parametricEase(x), 1e-5) << "x = " << x;
    // The control points mirror each other about (0.5, 0.5), so values at x and 1 - x add up to 1.
    EXPECT_NEAR(curve.valueAt(x) + curve.valueAt(1 - x), 1, 1e-9) << "x = " << x;
  }
  EXPECT_NEAR(curve.valueAt(0.5), 0.5, 1e-9);
  // Slow at both ends: a quarter of the time covers much less than a quarter of the change.
  EXPECT_LT(curve.valueAt(0.25), 0.15);
}

TEST(EaseInEaseOut, OutsideTheAnimationHoldsTheEnds) {
  const auto& curve = easeInEaseOut();
  EXPECT_EQ(curve.valueAt(-0.5), 0);
  EXPECT_EQ(curve.valueAt(1.5), 1);
  // NaN compares false with everything, so it needs a defined result of its own: the start value.
  EXPECT_EQ(curve.valueAt(std::nan("")), 0);
}

class LayerAnimationTest : public ::testing::Test {
 protected:
  // Declared before the factory, which is built from it, and the factory before the layer: members
  // initialise in this order and are destroyed in reverse.
  FakeHostClock clock_;
  SdlLayerFactory factory_{clock_};
  std::unique_ptr<SdlLayer> layer_ = factory_.createSdlLayer();

  static OpacityAnimation fade(float from, float to, double seconds) {
    OpacityAnimation animation;
    animation.fromValue = from;
    animation.toValue = to;
    animation.durationSeconds = seconds;
    return animation;
  }
};

TEST_F(LayerAnimationTest, NoPresentationBeforeTheFirstPicture) {
  EXPECT_FALSE(layer_->presentationOpacity().has_value());
  // An opacity is reported only once a picture has been presented. The other tests that read
  // presentationOpacity therefore make this call first.
  layer_->markPresented();
  ASSERT_TRUE(layer_->presentationOpacity().has_value());
  EXPECT_FLOAT_EQ(*layer_->presentationOpacity(), 1);
}

TEST_F(LayerAnimationTest, FadeIsEvaluatedAtTheDisplayTime) {
  layer_->markPresented();
  const double start = clock_.nowSeconds();
  // The model opacity is set to the fade's end value, so nothing jumps when the animation ends and
  // the model value takes over.
  layer_->setOpacity(1);
  layer_->addOpacityAnimation("kavlo-opacity", fade(0, 1, 2));

  struct Case {
    double offset;
    double expected;
  };
  // Offsets are seconds into a 2 s fade, so 0.5 s is x = 0.25 on the curve.
  const std::vector<Case> cases = {
      {-0.1, 0},  // a picture shown before the fade began
      {0, 0},    {0.5, parametricEase(0.25)}, {1, 0.5}, {1.5, parametricEase(0.75)},
      {2, 1},  // ended: the model opacity
      {5, 1},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(layer_->opacityAt(start + c.offset), c.expected, 1e-4) << "at +" << c.offset;
  }
  EXPECT_TRUE(layer_->isAnimatingAt(start + 1.9));
  // The end is exclusive: at exactly 2 s the fade no longer counts as running.
  EXPECT_FALSE(layer_->isAnimatingAt(start + 2));

  clock_.advance(1);
  EXPECT_NEAR(*layer_->presentationOpacity(), 0.5, 1e-4);
  EXPECT_TRUE(layer_->hasAnimation("kavlo-opacity"));
  clock_.advance(1);
  EXPECT_FALSE(layer_->hasAnimation("kavlo-opacity"));
  EXPECT_FLOAT_EQ(*layer_->presentationOpacity(), 1);
}

TEST_F(LayerAnimationTest, InterruptedFadeContinuesFromTheValueOnScreen) {
  layer_->markPresented();
  layer_->setOpacity(0);
  layer_->addOpacityAnimation("kavlo-opacity", fade(1, 0, 2));
  clock_.advance(0.5);
  const float onScreen = *layer_->presentationOpacity();
  // A quarter of the way through, the curve has covered about 0.13 of the change, so the opacity
  // is near 0.87.
  EXPECT_GT(onScreen, 0.8f);
  EXPECT_LT(onScreen, 1.0f);

  // What the dispatcher does: start the new fade from what is on screen, under the same key.
  layer_->setOpacity(1);
  layer_->addOpacityAnimation("kavlo-opacity", fade(onScreen, 1, 1));
  EXPECT_NEAR(layer_->opacityAt(clock_.nowSeconds()), onScreen, 1e-6);
  // Half of the 1 s fade is x = 0.5, where the curve is 0.5, so the value is midway between
  // onScreen and 1.
  EXPECT_NEAR(layer_->opacityAt(clock_.nowSeconds() + 0.5), onScreen + (1 - onScreen) * 0.5, 1e-4);
  EXPECT_NEAR(layer_->opacityAt(clock_.nowSeconds() + 1), 1, 1e-6);
}

TEST_F(LayerAnimationTest, RemovalStopsAtOnceAndShortFadesDoNotRun) {
  layer_->markPresented();
  layer_->setOpacity(0.25f);
  layer_->addOpacityAnimation("kavlo-opacity", fade(1, 0.25f, 3));
  layer_->removeAnimation("kavlo-opacity");
  EXPECT_FALSE(layer_->hasAnimation("kavlo-opacity"));
  EXPECT_FLOAT_EQ(*layer_->presentationOpacity(), 0.25f);

  // With no duration the animation is not kept, so the model's 0.25 shows at once and the fade's
  // start value of 1 never does.
  layer_->addOpacityAnimation("kavlo-opacity", fade(1, 0.25f, 0));
  EXPECT_FALSE(layer_->hasAnimation("kavlo-opacity"));
  EXPECT_FLOAT_EQ(*layer_->presentationOpacity(), 0.25f);
}

TEST_F(LayerAnimationTest, OpacityIsClamped) {
  layer_->setOpacity(1.5f);
  EXPECT_FLOAT_EQ(layer_->opacity(), 1);
  layer_->setOpacity(-1);
  EXPECT_FLOAT_EQ(layer_->opacity(), 0);
  layer_->setOpacity(std::nanf(""));
  EXPECT_FLOAT_EQ(layer_->opacity(), 0);
}

TEST_F(LayerAnimationTest, SublayersFollowTheSizeAndLeaveOnDestruction) {
  auto child = factory_.createSdlLayer();
  auto fixed = factory_.createSdlLayer();
  layer_->setFrame(Rect{0, 0, 100, 50});
  child->setFrame(Rect{0, 0, 100, 50});
  // Both sizes follow the parent: it grows by 100 and 30, taking the child from 100 x 50 to 200 x
  // 80. The other layer sets no mask and keeps its frame.
  child->setAutoresizingMask(kAutoresizingWidthSizable | kAutoresizingHeightSizable);
  fixed->setFrame(Rect{10, 10, 20, 20});
  layer_->addSublayer(*child);
  layer_->addSublayer(*fixed);

  layer_->setFrame(Rect{0, 0, 200, 80});
  EXPECT_EQ(child->frame(), (Rect{0, 0, 200, 80}));
  EXPECT_EQ(fixed->frame(), (Rect{10, 10, 20, 20}));

  // A layer added again moves to the top; a destroyed one leaves the tree.
  layer_->addSublayer(*child);
  // Still two entries: adding a layer again moves it instead of listing it twice.
  ASSERT_EQ(layer_->sublayers().size(), 2u);
  EXPECT_EQ(layer_->sublayers().back(), child.get());
  child.reset();
  ASSERT_EQ(layer_->sublayers().size(), 1u);
  EXPECT_EQ(layer_->sublayers().front(), fixed.get());
  // A layer cannot become its own ancestor's sublayer.
  fixed->addSublayer(*layer_);
  // The parent already holds this layer, so accepting the call would close a loop in the tree; it
  // is ignored.
  EXPECT_TRUE(fixed->sublayers().empty());
}

}  // namespace
}  // namespace kavlo::output::sdl
