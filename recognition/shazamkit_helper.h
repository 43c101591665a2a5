// The recognition helper's process flow: options, status mode, microphone permission, one
// recognition run until the deadline, the stop sequence and the exit status.
//
//   0  after the status line; after the "stopped" line; with "--once" right after the first
//      match line (ended by the delegate)
//   1  the audio engine failed to start, after an "error" line with its description
//   2  microphone permission was not granted, after the "microphone_permission_denied" line
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recognition/helper_clock.h"
#include "recognition/platform/audio_engine.h"
#include "recognition/platform/microphone_authorization.h"
#include "recognition/recognition_controller.h"
#include "recognition/recognition_delegate.h"

namespace kavlo::recognition {

// Everything the flow needs from outside; the process entry passes the real ones.
struct HelperPlatform {
  MicrophoneAuthorization* authorization = nullptr;
  HelperClock* clock = nullptr;
  std::function<std::unique_ptr<AudioEngine>()> makeEngine;
  SessionFactory makeSession;
  HelperOutput output;
};

class ShazamKitHelper {
 public:
  ShazamKitHelper() = delete;

  static constexpr double kPermissionTimeoutSeconds = 30;

  // The whole process. Runs on the main thread and blocks for the run. Statuses 1 and 2 end the
  // process through output.endProcess after their line; the status is also returned, for an
  // endProcess that returns. Status 0 is returned after "status" or "stopped".
  static int main(const std::vector<std::string>& arguments, HelperPlatform& platform);

 private:
  // True when the microphone may be used: at once for authorized, false at once for any code
  // but not-determined, which asks and waits at most kPermissionTimeoutSeconds for the answer.
  static bool requestAudioAccess(MicrophoneAuthorization& authorization, HelperClock& clock);
};

}  // namespace kavlo::recognition
