// Which compositor a window draws with, decided at run time by what the graphics driver is.
//
// SDL_Renderer on OpenGL is the fast path where a GPU does the work. Where the only OpenGL is a
// software rasteriser (Mesa's llvmpipe, softpipe or swrast: Xvfb, virtual machines, CI), every
// picture costs a texture upload, a full-screen shader pass and a read-back on the CPU. Measured
// under Xvfb with one 1080p30 deck of light video: about 1.4 cores through the renderer (OpenGL;
// OpenGL ES costs more) against about 0.3 cores drawing into the window's surface
// (SurfaceCompositor), of which 0.23 is decoding. So:
// - SDL_RENDER_DRIVER set in the environment: SDL_Renderer with that driver, as SDL's own
//   documentation promises (this is also how to force one path or the other);
// - otherwise an accelerated renderer whose GL is not a software rasteriser: SDL_Renderer;
// - otherwise (no accelerated renderer, or one on a software rasteriser): the window surface.
// Main thread only.
#pragma once

#include <SDL.h>

#include <memory>
#include <string>
#include <string_view>

#include "output/platform/sdl/compositor.h"

namespace kavlo::output::sdl {

enum class Composition { kRenderer, kWindowSurface };

struct RendererFacts {
  bool driverRequested = false;      // SDL_RENDER_DRIVER names a driver
  bool acceleratedRenderer = false;  // an accelerated SDL_Renderer could be made
  std::string glRenderer;            // GL_RENDERER of that renderer's context; "" when not GL
};

// Whether a GL_RENDERER text names a rasteriser that runs on the CPU.
bool isSoftwareRasterizer(std::string_view glRenderer);
Composition chooseComposition(const RendererFacts& facts);

// The compositor for window, chosen as above; null only when nothing can draw into it.
std::unique_ptr<Compositor> makeCompositor(SDL_Window* window);

}  // namespace kavlo::output::sdl
