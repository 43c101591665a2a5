// The shared screenshot reader against the private X server: the capture has the screen's size,
// and a window filled with a known colour reads back as that colour.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "test_env.h"

namespace kavlo::testing {
namespace {

TEST(CaptureScreen, ReadsTheWholeRootWindowAndItsPixels) {
  ASSERT_FALSE(envOr("DISPLAY").empty()) << "needs the private X server of scripts/test.sh";
  // A 200x100 pure-red window at (50, 60), drawn by ImageMagick's display.
  LaunchOptions painterOptions;
  painterOptions.executable = "/usr/bin/display";
  painterOptions.args = {"-geometry", "+50+60", "-size", "200x100", "xc:#ff0000"};
  ChildProcess painter(painterOptions);
  ASSERT_TRUE(painter.started());
  std::optional<Screenshot> shot;
  for (int attempt = 0; attempt < 100; ++attempt) {
    shot = captureScreen();
    if (shot && shot->at(150, 110).r == 255 && shot->at(150, 110).g == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->width, 1920);
  EXPECT_EQ(shot->height, 1080);
  Rgb inside = shot->at(150, 110);
  EXPECT_EQ(inside.r, 255);
  EXPECT_EQ(inside.g, 0);
  EXPECT_EQ(inside.b, 0);
}

}  // namespace
}  // namespace kavlo::testing
