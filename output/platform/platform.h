// Everything the output controller needs from the platform, bundled for the entry.
//
// A backend's factory (for example output/platform/sdl/sdl_platform.h) fills this with objects it
// owns; they live until the process ends. The playback side (players, assets) is bundled
// separately, by the playback interfaces.
#pragma once

#include "output/platform/application.h"
#include "output/platform/host_clock.h"
#include "output/platform/layer.h"
#include "output/platform/run_loop.h"
#include "output/platform/screens.h"
#include "output/platform/window.h"

namespace kavlo::output {

struct Platform {
  Application* application = nullptr;
  RunLoop* runLoop = nullptr;
  HostClock* hostClock = nullptr;
  Screens* screens = nullptr;
  WindowSystem* windowSystem = nullptr;
  LayerFactory* layerFactory = nullptr;
};

}  // namespace kavlo::output
