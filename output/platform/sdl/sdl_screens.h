// Screens from SDL's displays.
//
// A screen's number is its 1-based position in SDL's display list (on X11 the primary output comes
// first); the main screen is the first display. Frame = the display bounds, visible frame = its
// usable bounds (without panels), both flipped into bottom-left-origin points; backing scale 1
// (SDL's X11 driver gives none); refresh 60 where the display reports none. Without a usable
// video driver (no display server, or only SDL's off-screen or dummy drivers) the list is empty.
// Main thread only.
#pragma once

#include "output/platform/screens.h"

namespace kavlo::output::sdl {

class SdlScreens final : public Screens {
 public:
  // videoAvailable: whether SDL's video subsystem runs on a real display driver.
  explicit SdlScreens(bool videoAvailable) : videoAvailable_(videoAvailable) {}
  std::vector<Screen> screens() override;
  std::optional<Screen> mainScreen() override;

 private:
  bool videoAvailable_;
};

// The bottom edge of SDL's first display in SDL's coordinates (the flipping edge), or 0 when there
// is no display. Main thread.
double sdlReferenceBottom();

}  // namespace kavlo::output::sdl
