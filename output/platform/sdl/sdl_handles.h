// Owning handles for the SDL objects the backend creates: each is a std::unique_ptr with a
// stateless deleter that calls SDL's own destroy function, so a window, renderer or texture is
// destroyed exactly once, on every path. The destroy functions accept null, so a handle may be
// empty. Main thread only, like the objects themselves.
//
// Order matters where one object was made from another: a renderer's textures go before the
// renderer, and the renderer before its window; holders destroy them in that order.
#pragma once

#include <SDL.h>

#include <memory>

namespace kavlo::output::sdl {

struct SdlWindowDestroy {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
using WindowHandle = std::unique_ptr<SDL_Window, SdlWindowDestroy>;

struct SdlRendererDestroy {
  void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
using RendererHandle = std::unique_ptr<SDL_Renderer, SdlRendererDestroy>;

struct SdlTextureDestroy {
  void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};
using TextureHandle = std::unique_ptr<SDL_Texture, SdlTextureDestroy>;

}  // namespace kavlo::output::sdl
