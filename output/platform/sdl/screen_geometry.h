// Conversion between the platform's desktop coordinates and the logic's.
//
// SDL measures the desktop from the top left of the first display, y growing downwards. The logic
// measures it in points from the bottom left, y growing upwards, with the first display's bottom
// edge at y 0 (as the first screen's frame starts at the origin). Flipping a rectangle about that
// edge is its own inverse, so one function serves both directions. Pure arithmetic.
#pragma once

#include "output/platform/geometry.h"

namespace kavlo::output::sdl {

// referenceBottom: the bottom edge of the first display in the platform's coordinates (its top
// plus its height).
inline Rect flipVertically(const Rect& rect, double referenceBottom) {
  return Rect{rect.x, referenceBottom - (rect.y + rect.height), rect.width, rect.height};
}

// The refresh rate to assume for a display that reports refreshHz (0 or less: unknown).
inline double nominalRefreshHz(double refreshHz) {
  return refreshHz > 0 ? refreshHz : 60;
}

}  // namespace kavlo::output::sdl
