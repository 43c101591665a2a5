/*
 * Checks how the output window gets its screen and its place. parseSignedDecimal decides whether
 * an option value is a usable number, chooseScreen uses such a number to pick a screen and
 * otherwise falls back to the main and then the first one, and windowRectangle turns the chosen
 * screen into the window's rectangle. The tests call these functions directly with made-up
 * screens, so they need no window, run loop or controller.
 */
#include "output/controller/screen_selection.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavlo::output {
namespace {

// The whole frame is 25 taller than its visible part, so a test can tell which of the two a result
// was computed from.
Screen screenAt(Rect visible, double scale, std::optional<int64_t> number = 1) {
  Screen screen;
  screen.frame = Rect{visible.x, visible.y, visible.width, visible.height + 25};
  screen.visibleFrame = visible;
  screen.backingScaleFactor = scale;
  screen.number = number;
  return screen;
}

// The ready sizes are the expected width and height cut to whole numbers, the form in which the
// ready event reports them.
struct RectangleCase {
  const char* name;
  Rect visible;
  double scale;
  Rect expected;
  int64_t readyWidth;
  int64_t readyHeight;
};

TEST(WindowRectangle, OneScreenWindowIsSixteenByNineWithinLimits) {
  // The window is centred in the visible frame: 1440x900 with a 1280x720 window leaves (1440 -
  // 1280) / 2 = 80 and (900 - 720) / 2 = 90. With 1024x600, the height less 80 gives 520, and 520
  // * 16 / 9 gives a width of 924.44. With 600x400 the window is wider than the screen, and x
  // becomes (600 - 640) / 2 = -20.
  const RectangleCase cases[] = {
      {"1440x900 at scale 1", {0, 0, 1440, 900}, 1, {80, 90, 1280, 720}, 1280, 720},
      {"1512x945 at scale 2", {0, 0, 1512, 945}, 2, {276, 202.5, 960, 540}, 960, 540},
      {"height limit wins",
       {0, 0, 1024, 600},
       1,
       {(1024 - 520 * 16.0 / 9) / 2, 40, 520 * 16.0 / 9, 520},
       924,
       520},
      {"scale 4 goes under the 640 floor", {0, 0, 1440, 900}, 4, {480, 315, 480, 270}, 480, 270},
      {"larger than a small visible frame", {0, 0, 600, 400}, 1, {-20, 20, 640, 360}, 640, 360},
      {"the visible width less 80 binds", {0, 0, 1200, 900}, 1, {40, 135, 1120, 630}, 1120, 630},
      {"scale below 1 counts as 1", {0, 0, 1440, 900}, 0.5, {80, 90, 1280, 720}, 1280, 720},
      {"centred on an offset visible frame",
       {1920, 40, 1440, 900},
       1,
       {2000, 130, 1280, 720},
       1280,
       720},
  };
  for (const RectangleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect rect = windowRectangle(screenAt(c.visible, c.scale), 1, false);
    EXPECT_NEAR(rect.x, c.expected.x, 1e-9);
    EXPECT_NEAR(rect.y, c.expected.y, 1e-9);
    EXPECT_NEAR(rect.width, c.expected.width, 1e-9);
    EXPECT_NEAR(rect.height, c.expected.height, 1e-9);
    EXPECT_EQ(static_cast<int64_t>(rect.width), c.readyWidth);
    EXPECT_EQ(static_cast<int64_t>(rect.height), c.readyHeight);
  }
}

// The frame is 900 high and its visible part 875, so equality with the frame shows that the
// visible part was not used. The last check makes sure that a single screen without fullscreen
// gives something else.
TEST(WindowRectangle, SeveralScreensOrFullscreenCoverTheWholeFrame) {
  const Screen screen = screenAt({0, 0, 1440, 875}, 1);
  EXPECT_EQ(windowRectangle(screen, 2, false), screen.frame);
  EXPECT_EQ(windowRectangle(screen, 1, true), screen.frame);
  EXPECT_NE(windowRectangle(screen, 1, false), screen.frame);
}

// Stricter than strtoll, which skips leading blanks, stops at the first odd character and clamps
// on overflow. Here such texts give no number: one step beyond either 64-bit limit is refused,
// while the limits themselves pass.
TEST(ParseSignedDecimal, AcceptsOnlyAnOptionalSignAndDigitsWithin64Bits) {
  const struct {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-0", 0},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x1", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSignedDecimal(c.text), c.expected);
  }
}

TEST(ChooseScreen, NumberedScreenElseMainElseFirst) {
  const Screen first = screenAt({0, 0, 1920, 1080}, 1, 1);
  const Screen second = screenAt({1920, 0, 1920, 1080}, 1, 2);
  const Screen numbered42 = screenAt({3840, 0, 1920, 1080}, 1, 42);
  // Zero is a real screen number. A value that cannot be parsed must not turn into 0, or the hex
  // row below would pick this screen instead of the main one.
  const Screen numbered0 = screenAt({5760, 0, 1920, 1080}, 1, 0);
  const Screen unnumbered = screenAt({7680, 0, 1920, 1080}, 1, std::nullopt);
  const std::vector<Screen> all = {first, second, numbered42, numbered0, unnumbered};
  using Args = std::vector<std::string>;
  // The main screen passed to chooseScreen is second, not the first of the list, so a result of
  // second for an unusable or unknown number shows the fallback to main. Only the first
  // --display-id counts: when its value is "x", the valid one after it is not tried.
  const struct {
    const char* name;
    Args args;
    Screen expected;
  } cases[] = {
      {"no option", {"helper"}, second},
      {"number 2", {"helper", "--display-id", "2"}, second},
      {"signed +42", {"helper", "--display-id", "+42"}, numbered42},
      {"-0 is screen 0", {"helper", "--display-id", "-0"}, numbered0},
      {"option last", {"helper", "--display-id"}, second},
      {"hex", {"helper", "--display-id", "0x1"}, second},
      {"trailing letters", {"helper", "--display-id", "12a"}, second},
      {"empty value", {"helper", "--display-id", ""}, second},
      {"unknown number", {"helper", "--display-id", "7"}, second},
      {"first occurrence counts",
       {"helper", "--display-id", "42", "--display-id", "1"},
       numbered42},
      {"first occurrence unusable", {"helper", "--display-id", "x", "--display-id", "1"}, second},
      {"program name is scanned too", {"--display-id", "42"}, numbered42},
      {"after --fullscreen", {"helper", "--fullscreen", "--display-id", "1"}, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseScreen(c.args, all, second), c.expected);
  }
}

// A matching number still wins when there is no main screen. An empty list gives nullopt, the case
// in which launch reports that no display is available.
TEST(ChooseScreen, WithoutMainScreenTakesTheFirstAndWithoutScreensNone) {
  const Screen first = screenAt({0, 0, 1920, 1080}, 1, 5);
  const Screen second = screenAt({1920, 0, 1920, 1080}, 1, 6);
  EXPECT_EQ(chooseScreen({"helper", "--display-id", "9"}, {first, second}, std::nullopt), first);
  EXPECT_EQ(chooseScreen({"helper", "--display-id", "6"}, {first, second}, std::nullopt), second);
  EXPECT_EQ(chooseScreen({"helper"}, {}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kavlo::output
