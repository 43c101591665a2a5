/*
 * Turns the launch arguments and the known screens into a place for the output window.
 * chooseScreen gets the wanted number through requestedDisplayNumber and parseSignedDecimal, and
 * windowRectangle then works out the rectangle on a given screen. The functions keep no state and
 * depend only on their arguments.
 */
#include "output/controller/screen_selection.h"

#include <algorithm>
#include <limits>

namespace kavlo::output {

std::optional<int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value than the positive side.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before it happens; the division rounds towards zero, which gives the
    // exact limit. With value at -922337203685477580, a digit 8 passes and lands on kMin, while a
    // digit 9 gives the limit -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The magnitude 9223372036854775808 fits only with a minus sign; negating kMin would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

std::optional<int64_t> requestedDisplayNumber(const std::vector<std::string>& args) {
  auto option = std::find(args.begin(), args.end(), "--display-id");
  if (option == args.end() || option + 1 == args.end()) return std::nullopt;
  return parseSignedDecimal(*(option + 1));
}

bool hasArgument(const std::vector<std::string>& args, std::string_view argument) {
  return std::find(args.begin(), args.end(), argument) != args.end();
}

std::optional<Screen> chooseScreen(const std::vector<std::string>& args,
                                   const std::vector<Screen>& screens,
                                   const std::optional<Screen>& mainScreen) {
  if (std::optional<int64_t> number = requestedDisplayNumber(args)) {
    // A number that matches no screen falls through to the same fallbacks as no number at all.
    for (const Screen& screen : screens) {
      if (screen.number == *number) return screen;
    }
  }
  if (mainScreen) return mainScreen;
  if (!screens.empty()) return screens.front();
  return std::nullopt;
}

Rect windowRectangle(const Screen& screen, size_t screenCount, bool fullscreen) {
  if (screenCount > 1 || fullscreen) return screen.frame;
  const Rect& visible = screen.visibleFrame;
  // Held at 1 or more, so that a factor of 0 cannot lead to a division by zero below.
  const double scale = std::max(screen.backingScaleFactor, 1.0);
  // At scale 2 the 1920 pixel limit is 960 points and wins; at scale 1 it is 1920 points, so 1280
  // applies.
  const double widthLimit = 1920 / scale < 1280 ? 1920 / scale : 1280;
  double width = std::min(widthLimit, std::max(visible.width - 80, 640.0));
  double height = width * 9 / 16;
  const double heightLimit = std::max(visible.height - 80, 360.0);
  // When the height does not fit, it sets the width instead, which keeps 16:9. A 1280 x 500
  // visible frame at scale 1 first gives 1200 x 675; the height limit is 420, so the result is
  // about 747 x 420.
  if (heightLimit < height) {
    height = heightLimit;
    width = heightLimit * 16 / 9;
  }
  return Rect{visible.midX() - width / 2, visible.midY() - height / 2, width, height};
}

}  // namespace kavlo::output
