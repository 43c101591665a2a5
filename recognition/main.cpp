// kavlo-shazamkit-helper: listens to the default microphone for a bounded time and reports
// music matches from the local catalog as JSON lines on standard output.
#include <string>
#include <vector>

#include "common/ffmpeg/library_setup.h"
#include "common/process/standard_descriptors.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/helper_clock.h"
#include "recognition/index/index_reader.h"
#include "recognition/platform/linux/quiet_output.h"
#include "recognition/platform/pulse/pulse_audio_engine.h"
#include "recognition/platform/pulse/pulse_microphone_authorization.h"
#include "recognition/shazamkit_helper.h"

int main(int argc, char** argv) {
  kavlo::common::openMissingStandardDescriptors();
  using namespace kavlo::recognition;
  silenceStandardError();
  // The recogniser writes nothing to standard error, and neither may the media libraries.
  kavlo::ffmpeg::silenceLibraryLogging();

  const std::vector<std::string> arguments(argv, argv + argc);
  pulse::PulseMicrophoneAuthorization authorization;
  SteadyHelperClock clock;
  HelperPlatform platform;
  platform.authorization = &authorization;
  platform.clock = &clock;
  platform.makeEngine = [] { return std::make_unique<pulse::PulseAudioEngine>(); };
  platform.makeSession = [](SessionDelegate& delegate) {
    FingerprintSessionOptions options;
    options.catalogPath = catalogPathFromEnvironment();
    options.openCatalog = index::openCatalogIndex;
    return makeFingerprintSession(delegate, options);
  };
  return ShazamKitHelper::main(arguments, platform);
}
