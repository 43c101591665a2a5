// The SDL2 backend in a real window on the test X server ($DISPLAY, one 1920x1080 screen): the
// screen list, placement, what the compositor puts on screen, redrawing only on change, the
// display link, keys and waking the loop while it sleeps in SDL's event queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/platform/sdl/sdl_platform.h"
#include "test_env.h"
#include "tests/output/sdl/i420_still.h"

namespace kavlo::output::sdl {
namespace {

using kavlo::testing::Rgb;
using kavlo::testing::runCommand;

class WindowBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = makeSdlPlatform().release(); }

  void SetUp() override {
    ASSERT_TRUE(platform_->videoAvailable()) << "no X server at DISPLAY=" << std::getenv("DISPLAY");
  }

  // Runs the loop until done() or the timeout; true when done() came true.
  static bool runUntil(const std::function<bool()>& done, double timeoutSeconds = 10) {
    const double end = platform_->hostClock().nowSeconds() + timeoutSeconds;
    while (!done()) {
      if (platform_->hostClock().nowSeconds() > end) return false;
      platform_->runLoop().runOnePass(0.02);
    }
    return true;
  }
  static void runFor(double seconds) {
    const double end = platform_->hostClock().nowSeconds() + seconds;
    runUntil([end] { return platform_->hostClock().nowSeconds() > end; }, seconds + 1);
  }

  // A shown window with its content rectangle in bottom-left points.
  static std::unique_ptr<SdlWindow> showWindow(const Rect& rect) {
    const auto screen = platform_->screens().mainScreen();
    WindowOptions options;
    options.contentRect = rect;
    options.title = "Kavlo Native Output";
    auto window = platform_->windowSystem().createWindow(*screen, options);
    auto* sdlWindow = dynamic_cast<SdlWindow*>(window.get());
    if (!sdlWindow) return nullptr;
    window.release();
    std::unique_ptr<SdlWindow> result(sdlWindow);
    result->makeKeyAndOrderFront();
    const uint64_t before = result->picturesPresented();
    runUntil([&] { return result->picturesPresented() > before; });
    runFor(0.3);  // let the X server show it
    return result;
  }

  static bool near(const Rgb& pixel, int r, int g, int b, int tolerance = 12) {
    return std::abs(pixel.r - r) <= tolerance && std::abs(pixel.g - g) <= tolerance &&
           std::abs(pixel.b - b) <= tolerance;
  }

  static SdlPlatform* platform_;
};

SdlPlatform* WindowBackendTest::platform_ = nullptr;

TEST_F(WindowBackendTest, OneScreenWithNumberOneAndTheWholeDisplay) {
  const auto screens = platform_->screens().screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(screens[0].visibleFrame, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(screens[0].number, 1);
  EXPECT_EQ(screens[0].backingScaleFactor, 1);
  EXPECT_EQ(screens[0].refreshRateHz, 60);  // Xvfb reports none
  EXPECT_EQ(platform_->screens().mainScreen(), screens[0]);
}

TEST_F(WindowBackendTest, BlackWindowAtTheBottomLeftRectangle) {
  // A coloured desktop, so that the window's black stands out from its surroundings.
  ASSERT_EQ(runCommand("xsetroot -solid '#406080'").status, 0);
  // 640x360 whose bottom edge is 200 points above the screen's: rows 520-879 from the top.
  auto window = showWindow(Rect{100, 200, 640, 360});
  ASSERT_TRUE(window);
  EXPECT_EQ(window->contentBounds(), (Rect{0, 0, 640, 360}));
  EXPECT_GT(window->windowNumber(), 0);
  const auto shot = kavlo::testing::captureScreen();
  ASSERT_TRUE(shot);
  for (auto [x, y] : {std::pair{100, 520}, {739, 520}, {100, 879}, {739, 879}, {420, 700}}) {
    EXPECT_TRUE(near(shot->at(x, y), 0, 0, 0, 0)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{99, 700}, {740, 700}, {420, 519}, {420, 880}}) {
    EXPECT_TRUE(near(shot->at(x, y), 0x40, 0x60, 0x80, 0)) << x << "," << y;
  }
}

TEST_F(WindowBackendTest, CrossfadeBlendsTheDecksAndBlackoutCovers) {
  auto window = showWindow(Rect{0, 0, 1920, 1080});
  ASSERT_TRUE(window);
  auto& layers = platform_->layerFactory();
  auto deckA = layers.createLayer();
  auto deckB = layers.createLayer();
  auto blackout = layers.createLayer();
  I420Still red(320, 240, 255, 0, 0);
  I420Still blue(320, 240, 0, 0, 255);
  for (Layer* layer : {deckA.get(), deckB.get(), blackout.get()}) {
    layer->setFrame(window->contentBounds());
    layer->setAutoresizingMask(kAutoresizingWidthSizable | kAutoresizingHeightSizable);
    window->contentLayer().addSublayer(*layer);
  }
  deckA->setVideoContent(&red, ContentGravity::kResizeAspectFill);
  deckB->setVideoContent(&blue, ContentGravity::kResizeAspectFill);
  deckB->setOpacity(0.5f);
  blackout->setBackgroundColor(Color::black());
  blackout->setOpacity(0);
  runFor(0.3);
  auto shot = kavlo::testing::captureScreen();
  ASSERT_TRUE(shot);
  // Red under blue at half opacity; aspect fill covers the whole 16:9 window with the 4:3 frames.
  for (auto [x, y] : {std::pair{960, 540}, {2, 2}, {1917, 1077}}) {
    EXPECT_TRUE(near(shot->at(x, y), 128, 0, 128))
        << x << "," << y << ": " << shot->at(x, y).r << " " << shot->at(x, y).g << " "
        << shot->at(x, y).b;
  }

  blackout->setOpacity(1);
  runFor(0.3);
  shot = kavlo::testing::captureScreen();
  ASSERT_TRUE(shot);
  EXPECT_TRUE(near(shot->at(960, 540), 0, 0, 0, 0));
  // Leave no source behind in a layer that outlives this test's stack.
  deckA->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
  deckB->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
}

TEST_F(WindowBackendTest, SurfaceAndRendererShowTheSameCrossfade) {
  // The test server's GL is a software rasteriser: windows draw into their surface unless
  // SDL_RENDER_DRIVER asks for a renderer, which must show the same picture.
  struct Path {
    const char* driver;
    std::string kind;
  };
  std::vector<std::vector<Rgb>> seen;
  const std::pair<int, int> points[] = {{960, 540}, {2, 2}, {1917, 1077}};
  for (const Path& path : {Path{"", "surface"}, Path{"opengl", "renderer:opengl"}}) {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, path.driver);
    auto window = showWindow(Rect{0, 0, 1920, 1080});
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->compositorKind(), path.kind);
    auto& layers = platform_->layerFactory();
    auto deckA = layers.createLayer();
    auto deckB = layers.createLayer();
    // Frames at the window's own size (the surface mixes them before converting), in colours
    // well inside the RGB cube.
    I420Still warm(1920, 1080, 180, 90, 60);
    I420Still cool(1920, 1080, 60, 90, 180);
    for (Layer* layer : {deckA.get(), deckB.get()}) {
      layer->setFrame(window->contentBounds());
      window->contentLayer().addSublayer(*layer);
    }
    deckA->setVideoContent(&warm, ContentGravity::kResizeAspectFill);
    deckB->setVideoContent(&cool, ContentGravity::kResizeAspectFill);
    deckA->setOpacity(0.75f);
    deckB->setOpacity(0.5f);
    runFor(0.3);
    auto shot = kavlo::testing::captureScreen();
    ASSERT_TRUE(shot);
    seen.emplace_back();
    for (auto [x, y] : points) seen.back().push_back(shot->at(x, y));
    deckA->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
    deckB->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
  }
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < seen[0].size(); ++i) {
    const Rgb& surface = seen[0][i];
    const Rgb& renderer = seen[1][i];
    EXPECT_TRUE(near(surface, renderer.r, renderer.g, renderer.b, 3))
        << "surface " << surface.r << " " << surface.g << " " << surface.b << ", renderer "
        << renderer.r << " " << renderer.g << " " << renderer.b;
    // Cool at half over warm at three quarters over black: about 98, 79, 113.
    EXPECT_GT(surface.b, surface.g);
    EXPECT_GT(surface.r, 60);
  }
}

TEST_F(WindowBackendTest, RedrawsOnlyWhenThePictureChanges) {
  auto window = showWindow(Rect{0, 0, 800, 450});
  ASSERT_TRUE(window);
  int ticks = 0;
  auto link = window->createDisplayLink([&ticks] { ++ticks; });
  auto layer = platform_->layerFactory().createLayer();
  layer->setFrame(window->contentBounds());
  layer->setBackgroundColor(Color{0, 1, 0, 1});
  layer->setOpacity(0.5f);
  window->contentLayer().addSublayer(*layer);
  runUntil([&] { return ticks >= 3; });
  const uint64_t settled = window->picturesPresented();
  runUntil([&] { return ticks >= 33; });
  EXPECT_EQ(window->picturesPresented(), settled) << "an unchanged picture was drawn again";

  layer->setOpacity(0.75f);
  runUntil([&] { return ticks >= 38; });
  EXPECT_EQ(window->picturesPresented(), settled + 1);
  auto shot = kavlo::testing::captureScreen();
  ASSERT_TRUE(shot);
  EXPECT_TRUE(near(shot->at(400, 1080 - 225), 0, 191, 0, 3));

  // A fade redraws on every tick while it runs, then stops.
  OpacityAnimation fade;
  fade.fromValue = 0;
  fade.toValue = 1;
  fade.durationSeconds = 0.5;
  layer->setOpacity(1);
  layer->addOpacityAnimation("kavlo-opacity", fade);
  const uint64_t beforeFade = window->picturesPresented();
  runFor(1.0);
  const uint64_t afterFade = window->picturesPresented();
  EXPECT_GT(afterFade - beforeFade, 5u);
  runFor(0.3);
  EXPECT_EQ(window->picturesPresented(), afterFade);
}

TEST_F(WindowBackendTest, DisplayLinkTargetsTheComingRefreshesAndStops) {
  auto window = showWindow(Rect{0, 0, 320, 180});
  ASSERT_TRUE(window);
  std::vector<double> targets;
  std::vector<double> hostTimes;
  std::unique_ptr<DisplayLink> link;
  link = window->createDisplayLink([&] {
    targets.push_back(link->targetTimestamp());
    hostTimes.push_back(platform_->hostClock().nowSeconds());
  });
  link->setPreferredFrameRateRange(FrameRateRange{30, 60, 60});
  ASSERT_TRUE(runUntil([&] { return targets.size() >= 60; }));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_GT(targets[i], hostTimes[i]) << "a target in the past";
    if (i > 0) {
      EXPECT_GT(targets[i], targets[i - 1]);
    }
  }
  link->invalidate();
  EXPECT_FALSE(link->isValid());
  const std::size_t count = targets.size();
  runFor(0.2);
  EXPECT_EQ(targets.size(), count);
}

TEST_F(WindowBackendTest, KeysReachTheHandlerWithEscapeAs53) {
  auto window = showWindow(Rect{200, 200, 400, 300});
  ASSERT_TRUE(window);
  struct Recorder : WindowKeyHandler {
    std::vector<int> codes;
    bool keyDown(const KeyEvent& event) override {
      codes.push_back(event.keyCode);
      return true;
    }
  } recorder;
  window->setKeyHandler(&recorder);
  const std::string id = std::to_string(window->windowNumber());
  ASSERT_EQ(runCommand("xdotool key --window " + id + " Escape").status, 0);
  ASSERT_TRUE(runUntil([&] { return !recorder.codes.empty(); }, 5));
  ASSERT_EQ(runCommand("xdotool key --window " + id + " a").status, 0);
  ASSERT_TRUE(runUntil([&] { return recorder.codes.size() >= 2; }, 5));
  runFor(0.2);
  ASSERT_EQ(recorder.codes.size(), 2u);
  EXPECT_EQ(recorder.codes[0], kKeyCodeEscape);
  EXPECT_GE(recorder.codes[1], kKeyCodeOtherBase);
  window->setKeyHandler(nullptr);
}

TEST_F(WindowBackendTest, PostFromAnotherThreadWakesTheLoopSleepingOnTheWindow) {
  auto window = showWindow(Rect{0, 0, 320, 180});
  ASSERT_TRUE(window);
  runFor(0.2);  // idle: no link, nothing changes, the loop sleeps in SDL's queue
  bool ran = false;
  double ranAt = 0;
  const double start = platform_->hostClock().nowSeconds();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform_->runLoop().post([&] {
      ran = true;
      ranAt = platform_->hostClock().nowSeconds();
      platform_->runLoop().stop();
    });
  });
  // Nothing is due: without the wake-up the loop sleeps its longest sleep (10 s) first.
  platform_->runLoop().run();
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(ranAt - start, 5);
}

}  // namespace
}  // namespace kavlo::output::sdl
