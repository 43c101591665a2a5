// Microphone authorisation on a PulseAudio (or pipewire-pulse) sound server. There is no user
// prompt on Linux: the status and the request both ask the server what it allows (see
// pulse_microphone_probe.h for the mapping).
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "recognition/platform/microphone_authorization.h"

namespace kavlo::recognition::pulse {

class PulseMicrophoneAuthorization final : public MicrophoneAuthorization {
 public:
  // Each step of the status query may take this long (a slow server reads not_determined).
  static constexpr std::chrono::milliseconds kStatusStepTimeout{2000};
  // Each step of a request may take this long; its four round trips stay inside the helper's 30 s
  // wait.
  static constexpr std::chrono::milliseconds kRequestStepTimeout{6000};

  PulseMicrophoneAuthorization() = default;
  // Waits for a request still asking the server (bounded by the request's step limits).
  ~PulseMicrophoneAuthorization() override;

  int authorizationStatus() override;
  // Asks the server on a thread of its own; the completion runs there, once, with true unless
  // the server refused access (other failures are the start's to report).
  void requestAccess(std::function<void(bool granted)> completion) override;

 private:
  std::mutex mutex_;
  std::thread request_;  // guarded by mutex_
};

}  // namespace kavlo::recognition::pulse
