// What a window draws its pictures with. Two kinds exist (renderer_choice.h picks one per
// window): SdlCompositor draws through SDL_Renderer on a GPU, SurfaceCompositor draws into the
// window's own pixel surface on the CPU where the only GL there is rasterises in software.
//
// Main thread only. A compositor belongs to one window and must be destroyed before it.
#pragma once

#include "output/platform/sdl/draw_plan.h"

namespace kavlo::output::sdl {

class Compositor {
 public:
  virtual ~Compositor() = default;
  // The size of the pictures in pixels; false when it cannot be read (the caller then uses the
  // window's size in points).
  virtual bool outputSize(int& width, int& height) = 0;
  // Composes the plan into the back buffer: black first, then the plan's operations bottom to
  // top. A frame that cannot be uploaded or converted is left out of the picture.
  virtual void draw(const DrawPlan& plan) = 0;
  // Shows what draw() composed. Blocks only as long as the platform makes it wait for the display
  // (vsync) or the display server (its copy of the picture).
  virtual void present() = 0;
  // Frees what was kept for layers that are not in the plan's tree any more.
  virtual void releaseUnused(const DrawPlan& plan) = 0;
  // "renderer:NAME" or "surface", for figures and diagnostics.
  virtual const char* kind() const = 0;
};

}  // namespace kavlo::output::sdl
