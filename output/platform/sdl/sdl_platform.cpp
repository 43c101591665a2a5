#include "output/platform/sdl/sdl_platform.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "output/platform/sdl/display_server_loss.h"

namespace kavlo::output::sdl {
namespace {

void discardLogMessage(void*, int, SDL_LogPriority, const char*) {}

void silenceLibraries() {
  SDL_LogSetOutputFunction(discardLogMessage, nullptr);
  // Mesa's GL and EGL loaders print driver problems on standard error unless told otherwise.
  setenv("LIBGL_DEBUG", "quiet", 1);
  setenv("MESA_DEBUG", "silent", 1);
  setenv("EGL_LOG_LEVEL", "fatal", 1);
  setenv("MESA_LOG_LEVEL", "error", 0);
}

void setHints() {
  // The host ends the helper by its signals' default actions; SDL must not turn them into events.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_APP_NAME, "Kavlo Native Output");
  // A window surface is a plain shared-memory image, never a texture of a GL renderer behind
  // SDL's back: where the window draws into its surface, GL is a software rasteriser
  // (renderer_choice.h). The environment's SDL_FRAMEBUFFER_ACCELERATION still wins.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
}

bool isEnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The Wayland client library complains on standard error when it has no runtime folder to look
// for a compositor in; without one (and without a named display) there is nothing to connect to.
bool mayHaveWayland() {
  return isEnvSet("WAYLAND_DISPLAY") || isEnvSet("XDG_RUNTIME_DIR");
}

bool videoOnRealDisplay() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || isHeadlessVideoDriver(driver)) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  return true;
}

}  // namespace

bool isHeadlessVideoDriver(const char* name) {
  return name == nullptr || std::strcmp(name, "offscreen") == 0 ||
         std::strcmp(name, "dummy") == 0 || std::strcmp(name, "evdev") == 0;
}

bool startSdlVideo() {
  silenceLibraries();
  setHints();
  if (SDL_WasInit(SDL_INIT_VIDEO)) return videoOnRealDisplay();
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return false;

  if (isEnvSet("SDL_VIDEODRIVER")) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    return videoOnRealDisplay();
  }
  // Left to itself SDL falls back to its off-screen driver; try the real ones by name instead.
  const int count = SDL_GetNumVideoDrivers();
  for (int index = 0; index < count; ++index) {
    const char* name = SDL_GetVideoDriver(index);
    if (isHeadlessVideoDriver(name)) continue;
    if (std::strcmp(name, "wayland") == 0 && !mayHaveWayland()) continue;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, name);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return videoOnRealDisplay();
  }
  return false;
}

SdlPlatform::SdlPlatform(bool videoAvailable)
    : videoAvailable_(videoAvailable),
      runLoop_(clock_),
      layers_(clock_),
      windows_(videoAvailable, runLoop_, layers_, clock_),
      screens_(videoAvailable),
      application_(runLoop_, windows_) {
  runLoop_.setEventHandler([this](const SDL_Event& event) { windows_.dispatch(event); });
  runLoop_.setSdlWaitable([this] { return videoAvailable_ && windows_.hasShownWindow(); });
  if (SDL_WasInit(SDL_INIT_EVENTS)) runLoop_.enableSdlWakeups();
}

Platform SdlPlatform::interfaces() {
  Platform platform;
  platform.application = &application_;
  platform.runLoop = &runLoop_;
  platform.hostClock = &clock_;
  platform.screens = &screens_;
  platform.windowSystem = &windows_;
  platform.layerFactory = &layers_;
  return platform;
}

std::unique_ptr<SdlPlatform> makeSdlPlatform() {
  const bool video = startSdlVideo();
  auto platform = std::make_unique<SdlPlatform>(video);
  if (video) endOnDisplayServerLoss(platform->application());
  return platform;
}

}  // namespace kavlo::output::sdl
