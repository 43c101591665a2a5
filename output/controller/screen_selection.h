// Where the output window goes: which screen, and which rectangle on it.
//
// Pure steps of the launch: the "--display-id" value is a strict signed decimal (an optional sign
// and digits, nothing else, within 64 bits); an unusable value silently falls back to the main
// screen, then to the first screen. The rectangle is in bottom-left-origin points: a whole screen
// frame with several screens or "--fullscreen", otherwise a 16:9 window of at most 1280 points and
// 1920 device pixels wide, centred on the visible frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/platform/geometry.h"
#include "output/platform/screens.h"

namespace kavlo::output {

// "+42" -> 42, "-0" -> 0; "", "+", "0x1", "12a", " 1" and values outside 64 bits -> none.
std::optional<int64_t> parseSignedDecimal(std::string_view text);

// The value after the first "--display-id" in args (program name included), parsed; none when the
// option is absent, is the last argument, or its value is not a number.
std::optional<int64_t> requestedDisplayNumber(const std::vector<std::string>& args);

bool hasArgument(const std::vector<std::string>& args, std::string_view argument);

// The screen numbered as requested, else the main screen, else the first screen, else none.
std::optional<Screen> chooseScreen(const std::vector<std::string>& args,
                                   const std::vector<Screen>& screens,
                                   const std::optional<Screen>& mainScreen);

// The output window's content rectangle on screen.
Rect windowRectangle(const Screen& screen, size_t screenCount, bool fullscreen);

}  // namespace kavlo::output
