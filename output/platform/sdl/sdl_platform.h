// The output helper's SDL2 backend, assembled: host clock, run loop, application, screens, window
// system and layer factory, as the entry wires them to the controller.
//
// makeSdlPlatform() prepares SDL once for the process: its log output and Mesa's are silenced (the
// helper never writes standard error), SDL keeps its hands off the process's signals, and the video
// subsystem starts on the first real display driver that works. SDL's off-screen and dummy drivers
// are never taken for a display: without a display server the screen list is simply empty, so
// the launch reports that no display is available. When the X server goes away later, the
// application terminates silently (display_server_loss.h). Call once, on the thread that will run
// the application (the main thread); the result lives until the process ends.
#pragma once

#include <memory>

#include "output/platform/platform.h"
#include "output/platform/sdl/sdl_application.h"
#include "output/platform/sdl/sdl_host_clock.h"
#include "output/platform/sdl/sdl_layer.h"
#include "output/platform/sdl/sdl_run_loop.h"
#include "output/platform/sdl/sdl_screens.h"
#include "output/platform/sdl/sdl_window.h"

namespace kavlo::output::sdl {

class SdlPlatform {
 public:
  // videoAvailable: whether SDL video runs on a real display driver.
  explicit SdlPlatform(bool videoAvailable);
  SdlPlatform(const SdlPlatform&) = delete;
  SdlPlatform& operator=(const SdlPlatform&) = delete;

  // The interfaces for the controller; they point into this object.
  Platform interfaces();

  bool videoAvailable() const { return videoAvailable_; }
  MonotonicHostClock& hostClock() { return clock_; }
  SdlRunLoop& runLoop() { return runLoop_; }
  SdlWindowSystem& windowSystem() { return windows_; }
  SdlLayerFactory& layerFactory() { return layers_; }
  SdlScreens& screens() { return screens_; }
  SdlApplication& application() { return application_; }

 private:
  bool videoAvailable_;
  MonotonicHostClock clock_;
  SdlRunLoop runLoop_;
  SdlLayerFactory layers_;
  SdlWindowSystem windows_;
  SdlScreens screens_;
  SdlApplication application_;
};

// Prepares SDL (see above) and builds the backend. Never fails: without a display the screen list
// is empty and no window can be made.
std::unique_ptr<SdlPlatform> makeSdlPlatform();

// The steps of makeSdlPlatform() before the objects exist, for tests: silences SDL's and Mesa's
// logging, sets SDL's hints and starts SDL video on a real display driver. True when video runs.
bool startSdlVideo();

// Whether SDL's video driver of that name draws to no display (off-screen, dummy).
bool isHeadlessVideoDriver(const char* name);

}  // namespace kavlo::output::sdl
