// The display link's pacing: ticks on the refresh grid without drift, target timestamps at the
// refresh that shows the picture, and locking onto a display whose presentations wait for vsync.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "output/platform/sdl/refresh_meter.h"
#include "output/platform/sdl/tick_pacer.h"

namespace kavlo::output::sdl {
namespace {

constexpr double kStart = 5000.0;

TEST(TickPacer, ClockPacedTicksKeepTheNominalGridForAnHour) {
  TickPacer pacer(60, kStart);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> lateness(0, 0.004);  // the loop wakes up to 4 ms late
  const int ticks = 60 * 3600;
  for (int k = 0; k < ticks; ++k) {
    const double due = pacer.nextTickTime();
    ASSERT_NEAR(due, kStart + k / 60.0, 1e-6) << "tick " << k;
    const double target = pacer.beginTick(due + lateness(random));
    ASSERT_NEAR(target, kStart + (k + 1) / 60.0, 1e-6) << "tick " << k;
  }
  EXPECT_FALSE(pacer.isPacedByPresentation());
  EXPECT_FALSE(pacer.isRefreshMeasured());
}

TEST(TickPacer, LateLoopRunsOneTickForTheLatestRefresh) {
  TickPacer pacer(60, kStart);
  pacer.beginTick(kStart);
  const double period = 1 / 60.0;
  // The loop was busy for two and a half refreshes.
  const double now = kStart + 3.5 * period;
  const double target = pacer.beginTick(now);
  EXPECT_NEAR(target, kStart + 4 * period, 1e-9);
  EXPECT_NEAR(pacer.nextTickTime(), kStart + 4 * period, 1e-9);
}

TEST(TickPacer, RatesAboveTheMaximumTickEveryFewRefreshes) {
  struct Case {
    double refreshHz;
    double maximumHz;
    int refreshesPerTick;
  };
  const std::vector<Case> cases = {
      {0, 60, 1}, {60, 60, 1}, {50, 60, 1}, {120, 60, 2}, {144, 60, 3}, {60, 30, 2}, {75, 60, 2},
  };
  for (const auto& c : cases) {
    TickPacer pacer(c.refreshHz, kStart);
    pacer.setMaximumTickRate(c.maximumHz);
    EXPECT_EQ(pacer.refreshesPerTick(), c.refreshesPerTick) << c.refreshHz << " Hz";
  }
  TickPacer fast(120, kStart);
  const double target = fast.beginTick(kStart);
  EXPECT_NEAR(fast.nextTickTime(), kStart + 2 / 120.0, 1e-9);
  EXPECT_NEAR(target, kStart + 1 / 120.0, 1e-9);  // shown at the very next refresh
}

// A display whose refresh is not the nominal one, and presentations that wait for its vblank.
struct SimulatedDisplay {
  double period;
  double phase;
  double vblankAfter(double t) const {
    return phase + (std::floor((t - phase) / period) + 1) * period;
  }
};

TEST(TickPacer, LocksOntoTheMeasuredRefreshWhenPresentationWaits) {
  const SimulatedDisplay display{1 / 59.66, kStart + 0.0071};
  TickPacer pacer(60, kStart);
  std::vector<double> errors;
  double now = kStart;
  for (int k = 0; k < 600; ++k) {
    now = std::max(now, pacer.nextTickTime());
    const double target = pacer.beginTick(now);
    const double presentStart = now + 0.001;  // drawing takes a millisecond
    const double shown = display.vblankAfter(presentStart);
    pacer.presented(presentStart, shown + 0.0002);  // the call returns just after the vblank
    if (k >= 100) errors.push_back(shown - target);
    now = shown + 0.0002;
  }
  EXPECT_TRUE(pacer.isPacedByPresentation());
  ASSERT_TRUE(pacer.isRefreshMeasured());
  EXPECT_NEAR(pacer.refreshPeriod(), display.period, 2e-5);
  for (double error : errors) ASSERT_LT(std::fabs(error), 0.001);
}

TEST(TickPacer, DrawingTooSlowForEveryRefreshStillMeasuresTheDisplay) {
  // Each picture takes 20 ms to draw on a 59.66 Hz display: presentations wait for every other
  // vblank and come steadily every two refreshes. That is not a 30 Hz display.
  const SimulatedDisplay display{1 / 59.66, kStart + 0.002};
  TickPacer pacer(60, kStart);
  double now = kStart;
  for (int k = 0; k < 300; ++k) {
    now = std::max(now, pacer.nextTickTime());
    pacer.beginTick(now);
    const double presentStart = now + 0.020;
    const double shown = display.vblankAfter(presentStart);
    pacer.presented(presentStart, shown);
    now = shown;
  }
  ASSERT_TRUE(pacer.isRefreshMeasured());
  EXPECT_NEAR(pacer.refreshPeriod(), display.period, 2e-5);
}

TEST(TickPacer, SlowCopiesThatDoNotWaitKeepTheTicksOnTheirGrid) {
  // Each presentation copies the picture for 5 ms (a third of a refresh) and returns without
  // waiting for the display: its return is no refresh, and following it would stretch every
  // tick interval by the copy.
  TickPacer pacer(60, kStart);
  for (int k = 0; k < 600; ++k) {
    const double due = pacer.nextTickTime();
    ASSERT_NEAR(due, kStart + k / 60.0, 1e-6) << "tick " << k;
    pacer.beginTick(due + 0.0002);
    pacer.presented(due + 0.0005, due + 0.0055);
  }
  EXPECT_FALSE(pacer.isPacedByPresentation());
}

TEST(TickPacer, PresentationsThatDoNotWaitLeaveTheClockGrid) {
  TickPacer pacer(60, kStart);
  for (int k = 0; k < 600; ++k) {
    const double due = pacer.nextTickTime();
    ASSERT_NEAR(due, kStart + k / 60.0, 1e-6) << "tick " << k;
    pacer.beginTick(due + 0.0005);
    pacer.presented(due + 0.001, due + 0.0025);  // returns at once: no vsync
  }
  EXPECT_FALSE(pacer.isPacedByPresentation());
  EXPECT_NEAR(pacer.refreshPeriod(), 1 / 60.0, 1e-12);
}

TEST(RefreshMeter, NeedsEnoughAgreeingSamples) {
  RefreshMeter meter;
  for (int i = 0; i < 31; ++i) meter.addInterval(0.0168);
  EXPECT_FALSE(meter.stablePeriod().has_value());
  meter.addInterval(0.0168);
  ASSERT_TRUE(meter.stablePeriod().has_value());
  EXPECT_NEAR(*meter.stablePeriod(), 0.0168, 1e-12);

  // Frames that missed their vblank (two periods) now and then do not move the median.
  RefreshMeter withMisses;
  for (int i = 0; i < 64; ++i) withMisses.addInterval(i % 10 == 0 ? 0.0336 : 0.0168);
  ASSERT_TRUE(withMisses.stablePeriod().has_value());
  EXPECT_NEAR(*withMisses.stablePeriod(), 0.0168, 1e-12);

  // A jittery vblank timer (±0.5 ms) still gives its mean period.
  RefreshMeter jittery;
  for (int i = 0; i < 64; ++i) jittery.addInterval(0.0163 + (i % 3 - 1) * 0.0005);
  ASSERT_TRUE(jittery.stablePeriod().has_value());
  EXPECT_NEAR(*jittery.stablePeriod(), 0.0163, 0.0003);

  // Intervals all over the place give no measurement; implausible ones are ignored.
  RefreshMeter noisy;
  for (int i = 0; i < 64; ++i) noisy.addInterval(0.010 + 0.0003 * i);
  EXPECT_FALSE(noisy.stablePeriod().has_value());
  RefreshMeter implausible;
  for (int i = 0; i < 64; ++i) implausible.addInterval(i % 2 ? 0.001 : 0.5);
  EXPECT_EQ(implausible.sampleCount(), 0u);
}

}  // namespace
}  // namespace kavlo::output::sdl
