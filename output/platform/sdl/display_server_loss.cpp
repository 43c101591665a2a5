#include "output/platform/sdl/display_server_loss.h"

#include <SDL.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "output/platform/sdl/sdl_application.h"

namespace kavlo::output::sdl {
namespace {

// Xlib's handler takes no user data, so what it needs is kept here; written once on the main
// thread before the handler can run.
std::atomic<SdlApplication*> terminatingApplication{nullptr};
std::thread::id mainThread;
std::atomic<bool> connectionLost{false};

[[noreturn]] void endProcess() {
  _exit(0);
}

int onConnectionLost(Display*) {
  const bool first = !connectionLost.exchange(true);
  SdlApplication* application = terminatingApplication.load();
  if (first && application && std::this_thread::get_id() == mainThread) {
    application->terminate();  // does not return unless a termination is already under way
  }
  endProcess();
}

}  // namespace

void endOnDisplayServerLoss(SdlApplication& application) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "x11") != 0) return;
  mainThread = std::this_thread::get_id();
  terminatingApplication.store(&application);
  XSetIOErrorHandler(onConnectionLost);
}

}  // namespace kavlo::output::sdl
