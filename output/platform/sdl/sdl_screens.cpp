/*
 * Turns SDL's display list into the program's screens. The list is read from SDL anew on each call
 * and nothing is cached; the main screen is simply its first entry. Rectangles are flipped about
 * the bottom edge of display 0, so screens on several displays share one vertical axis.
 */
#include "output/platform/sdl/sdl_screens.h"

#include <SDL.h>

#include "output/platform/sdl/screen_geometry.h"

namespace kavlo::output::sdl {
namespace {

Rect toRect(const SDL_Rect& rect) {
  return Rect{static_cast<double>(rect.x), static_cast<double>(rect.y), static_cast<double>(rect.w),
              static_cast<double>(rect.h)};
}

}  // namespace

double sdlReferenceBottom() {
  SDL_Rect first{};
  if (SDL_GetNumVideoDisplays() < 1 || SDL_GetDisplayBounds(0, &first) != 0) return 0;
  return static_cast<double>(first.y) + first.h;
}

std::vector<Screen> SdlScreens::screens() {
  std::vector<Screen> result;
  if (!videoAvailable_) return result;
  const int count = SDL_GetNumVideoDisplays();
  const double reference = sdlReferenceBottom();
  for (int index = 0; index < count; ++index) {
    SDL_Rect bounds{};
    // A display whose bounds cannot be read is left out, but the others keep their own index: if
    // display 0 fails, the first entry has number 2.
    if (SDL_GetDisplayBounds(index, &bounds) != 0) continue;
    SDL_Rect usable = bounds;
    if (SDL_GetDisplayUsableBounds(index, &usable) != 0 || usable.w <= 0 || usable.h <= 0) {
      usable = bounds;
    }
    SDL_DisplayMode mode{};
    const double refresh = SDL_GetCurrentDisplayMode(index, &mode) == 0 ? mode.refresh_rate : 0;
    Screen screen;
    screen.frame = flipVertically(toRect(bounds), reference);
    screen.visibleFrame = flipVertically(toRect(usable), reference);
    screen.backingScaleFactor = 1;
    screen.number = index + 1;
    screen.refreshRateHz = nominalRefreshHz(refresh);
    screen.backendId = index;
    result.push_back(screen);
  }
  return result;
}

std::optional<Screen> SdlScreens::mainScreen() {
  auto all = screens();
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace kavlo::output::sdl
