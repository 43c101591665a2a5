// kavlo-native-output-helper: the output window with two looping video decks, driven by JSON lines
// on standard input and answering with JSON lines on standard output.
//
// The entry wires the controller to the SDL2 platform and the FFmpeg playback backend and runs the
// application; the process ends through the application's termination ("close", Escape, or a
// launch without a display).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/process/standard_descriptors.h"
#include "kavlo/build_info.h"
#include "output/controller/json_line_channel.h"
#include "output/controller/native_output_controller.h"
#include "output/controller/posix_streams.h"
#include "output/controller/process_switches.h"
#include "output/platform/ffmpeg/ffmpeg_media.h"
#include "output/platform/sdl/sdl_platform.h"

namespace {

// The helper keeps no files: Mesa's shader cache would otherwise write compiled shaders under
// $XDG_CACHE_HOME (or ~/.cache). A value the user set is kept. Before SDL (and so Mesa) starts.
void disableShaderCache() {
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  setenv("MESA_GLSL_CACHE_DISABLE", "true", 0);
}

// "--version" anywhere but as the value of the first "--display-id" (which that option takes
// whatever it is).
bool versionAsked(int argc, char** argv) {
  int displayIdValue = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--display-id" && displayIdValue < 0) displayIdValue = i + 1;
    if (arg == "--version" && i != displayIdValue) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  kavlo::common::openMissingStandardDescriptors();
  if (versionAsked(argc, argv)) return kavlo::printVersion("kavlo-native-output-helper");
  using namespace kavlo::output;
  disableShaderCache();

  std::unique_ptr<sdl::SdlPlatform> platform = sdl::makeSdlPlatform();
  Platform interfaces = platform->interfaces();
  std::unique_ptr<MediaFactory> media =
      ffmpeg::makeFfmpegMediaFactory(*interfaces.runLoop, *interfaces.hostClock);

  ControllerServices services;
  services.platform = interfaces;
  services.media = media.get();
  services.events =
      std::make_shared<JsonLineChannel>(std::make_shared<FdByteOutput>(STDOUT_FILENO));
  services.input = std::make_shared<FdLineInput>(STDIN_FILENO);
  services.arguments.assign(argv, argv + argc);
  services.switches = processSwitches();
  auto controller = std::make_unique<NativeOutputController>(std::move(services));

  Application& application = *interfaces.application;
  application.setActivationPolicyAccessory();
  application.setDelegate(controller.get());
  application.run();
  // The event loop normally never returns (termination ends the process). Should it return, end
  // without tearing down: the command reader may still be blocked on standard input.
  std::_Exit(0);
}
