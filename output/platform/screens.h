// Screens (displays) as the output helper chooses among them.
//
// An ordered list, possibly empty (no display server, or no display connected), and a main screen
// that may be absent. Rectangles are in points, bottom-left origin over the whole desktop (see
// geometry.h). A screen's number stands for the platform's per-display number: on Linux it is the
// 1-based position of the display in the platform's display list (the first display is 1); it is
// what "--display-id" names and what "ready" reports as "displayId".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "output/platform/geometry.h"

namespace kavlo::output {

struct Screen {
  Rect frame;                     // the whole display
  Rect visibleFrame;              // the part not taken by panels and docks (frame where unknown)
  double backingScaleFactor = 1;  // device pixels per point; 1 where the platform gives none
  std::optional<int64_t> number;  // the screen's number; absent when the platform has none
  double refreshRateHz = 60;      // nominal refresh; 60 where the platform reports none
  int64_t backendId = 0;          // the backend's own identity of the display (opaque to logic)
  bool operator==(const Screen&) const = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // The connected screens in the platform's order; empty when there is no display at all (a
  // backend never offers an off-screen or dummy surface as a screen). Main thread; never blocks.
  virtual std::vector<Screen> screens() = 0;
  // The main screen (the one with the keyboard focus or the primary display), or none. Main
  // thread; never blocks.
  virtual std::optional<Screen> mainScreen() = 0;
};

}  // namespace kavlo::output
