// kavlo-system-audio-helper: follows the loudness of what the machine plays and writes "frame"
// lines about thirty times a second until SIGINT or SIGTERM (README.md documents them).
#include <csignal>
#include <cstdio>

#include "common/process/standard_descriptors.h"
#include "system-audio/helper.h"
#include "system-audio/platform/pulse/pulse_device_tap.h"

int main(int, char**) {
  kavlo::common::openMissingStandardDescriptors();
  using namespace kavlo::sysaudio;
  std::setbuf(stdout, nullptr);
  std::signal(SIGTERM, HandleSignal);
  std::signal(SIGINT, HandleSignal);

  int status = 1;
  {
    pulse::PulseDeviceTap platform;
    MonotonicRunLoop runLoop;
    HelperEnvironment env{platform, runLoop, stdout, stderr, KAVLO_PRODUCT_ID};
    status = RunSystemAudioHelper(env);
  }
  return status;
}
