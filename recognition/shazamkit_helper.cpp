#include "recognition/shazamkit_helper.h"

#include <atomic>
#include <semaphore>

#include "recognition/authorization_status.h"
#include "recognition/helper_options.h"
#include "recognition/json_line.h"

namespace kavlo::recognition {
namespace {

// Shared by the waiting main thread and the permission completion, which keeps it alive however
// late it runs.
struct AccessAnswer {
  std::binary_semaphore answered{0};
  std::atomic<bool> granted{false};
};

int endWith(HelperPlatform& platform, int status) {
  platform.output.endProcess(status);
  return status;
}

}  // namespace

bool ShazamKitHelper::requestAudioAccess(MicrophoneAuthorization& authorization,
                                         HelperClock& clock) {
  const int code = authorization.authorizationStatus();
  if (code == kAuthorizationAuthorized) return true;
  if (code != kAuthorizationNotDetermined) return false;

  auto answer = std::make_shared<AccessAnswer>();
  authorization.requestAccess([answer](bool granted) {
    answer->granted.store(granted);
    answer->answered.release();
  });
  clock.waitForSignal(answer->answered, kPermissionTimeoutSeconds);
  // Signal or time limit alike: the flag as it stands now; a later answer changes nothing.
  return answer->granted.load();
}

int ShazamKitHelper::main(const std::vector<std::string>& arguments, HelperPlatform& platform) {
  const HelperOptions options(arguments);
  std::FILE* out = platform.output.stream;

  if (options.statusOnly) {
    JsonLine::emit(out, {{"type", "status"},
                         {"available", true},
                         {"authorizationStatus",
                          StatusString(platform.authorization->authorizationStatus())}});
    return 0;
  }

  if (!requestAudioAccess(*platform.authorization, *platform.clock)) {
    JsonLine::emit(out, {{"type", "error"}, {"message", "microphone_permission_denied"}});
    return endWith(platform, 2);
  }

  RecognitionController controller(
      options.stopAfterFirstMatch,
      ControllerParts{platform.makeEngine(), platform.makeSession, platform.output});
  if (Result<void> started = controller.start(); !started) {
    JsonLine::emit(out, {{"type", "error"}, {"message", started.error().message}});
    return endWith(platform, 1);
  }

  // Counted from now: the permission step and the start do not shorten the run. A huge or
  // infinite duration gives a deadline that never comes.
  waitUntil(*platform.clock, platform.clock->nowSeconds() + options.durationSeconds);

  controller.stop();
  JsonLine::emit(out, {{"type", "stopped"}});
  return 0;
}

}  // namespace kavlo::recognition
