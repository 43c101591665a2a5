/*
 * Tries an accelerated renderer on the window, gathers facts about it and lets chooseComposition
 * decide from those alone. When the renderer wins, the one made for the trial is handed on to
 * SdlCompositor. Otherwise it is destroyed before the window's surface is asked for, with a
 * software renderer as the last resort.
 */
#include "output/platform/sdl/renderer_choice.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "output/platform/sdl/sdl_compositor.h"
#include "output/platform/sdl/surface_compositor.h"

namespace kavlo::output::sdl {
namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER

// Case is ignored and the word may stand anywhere in the text: "Software Rasterizer" contains
// "software rasterizer".
bool containsWord(std::string_view text, std::string_view word) {
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

bool isGlRenderer(const char* name) {
  return name != nullptr && std::strncmp(name, "opengl", 6) == 0;  // opengl, opengles, opengles2
}

// GL_RENDERER of the context the renderer just made current; "" when there is none.
std::string currentGlRenderer() {
  // glGetString answers only for a current context, so none means no text.
  if (SDL_GL_GetCurrentContext() == nullptr) return "";
  using GetString = const unsigned char* (*)(unsigned);
  auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  const unsigned char* text = getString != nullptr ? getString(kGlRenderer) : nullptr;
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

bool isSoftwareRasterizer(std::string_view glRenderer) {
  for (std::string_view word : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (containsWord(glRenderer, word)) return true;
  }
  return false;
}

Composition chooseComposition(const RendererFacts& facts) {
  if (facts.driverRequested) return Composition::kRenderer;
  // An accelerated renderer that is not GL leaves glRenderer empty, which matches no word, so it
  // is taken.
  if (facts.acceleratedRenderer && !isSoftwareRasterizer(facts.glRenderer)) {
    return Composition::kRenderer;
  }
  return Composition::kWindowSurface;
}

std::unique_ptr<Compositor> makeCompositor(SDL_Window* window) {
  RendererFacts facts;
  const char* requested = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  // An empty hint counts as no request.
  facts.driverRequested = requested != nullptr && *requested != '\0';
  RendererHandle renderer(
      SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC));
  if (renderer) {
    SDL_RendererInfo info{};
    facts.acceleratedRenderer = SDL_GetRendererInfo(renderer.get(), &info) == 0 &&
                                (info.flags & SDL_RENDERER_ACCELERATED) != 0;
    // Asked right after creation, while the new renderer's context is still the current one.
    if (isGlRenderer(info.name)) facts.glRenderer = currentGlRenderer();
  }
  if (chooseComposition(facts) == Composition::kRenderer) {
    // Only a requested driver gets here without a renderer: with no request, acceleratedRenderer
    // stays false and the surface is chosen.
    if (!renderer) renderer.reset(SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE));
    if (!renderer) return nullptr;
    return std::make_unique<SdlCompositor>(std::move(renderer));
  }
  renderer.reset();  // its GL context goes before the window gets a surface
  if (SDL_GetWindowSurface(window) != nullptr) return std::make_unique<SurfaceCompositor>(window);
  renderer.reset(SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE));
  if (!renderer) return nullptr;
  return std::make_unique<SdlCompositor>(std::move(renderer));
}

}  // namespace kavlo::output::sdl
