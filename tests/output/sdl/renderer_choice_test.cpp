// Which compositor a window gets: SDL_Renderer on a GPU or when SDL_RENDER_DRIVER asks for one,
// the window surface where GL is a software rasteriser or no accelerated renderer exists.
#include <gtest/gtest.h>

#include "output/platform/sdl/renderer_choice.h"

namespace kavlo::output::sdl {
namespace {

TEST(RendererChoice, SoftwareRasterisersDrawIntoTheWindowSurface) {
  struct Case {
    RendererFacts facts;
    Composition expected;
  };
  const Case cases[] = {
      {{false, true, "llvmpipe (LLVM 15.0.6, 256 bits)"}, Composition::kWindowSurface},
      {{false, true, "softpipe"}, Composition::kWindowSurface},
      {{false, true, "Mesa X11 SWRAST"}, Composition::kWindowSurface},
      {{false, true, "Software Rasterizer"}, Composition::kWindowSurface},
      {{false, false, ""}, Composition::kWindowSurface},  // no accelerated renderer at all
      {{false, true, "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)"},
       Composition::kRenderer},
      {{false, true, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)"}, Composition::kRenderer},
      {{false, true, ""}, Composition::kRenderer},  // accelerated, not GL: trust SDL
      // SDL_RENDER_DRIVER set: SDL's choice stands, whatever the rasteriser.
      {{true, true, "llvmpipe (LLVM 15.0.6, 256 bits)"}, Composition::kRenderer},
      {{true, false, ""}, Composition::kRenderer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseComposition(c.facts), c.expected)
        << "requested " << c.facts.driverRequested << ", accelerated "
        << c.facts.acceleratedRenderer << ", GL \"" << c.facts.glRenderer << "\"";
  }
}

}  // namespace
}  // namespace kavlo::output::sdl
