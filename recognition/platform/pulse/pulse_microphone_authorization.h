// Microphone authorisation on a PulseAudio (or pipewire-pulse) sound server. There is no user
// prompt on Linux: the status and the request both ask the server what it allows (see
// pulse_microphone_probe.h for the mapping).
#pragma once

#include <mutex>
#include <thread>

#include "recognition/platform/microphone_authorization.h"

namespace kavlo::recognition::pulse {

class PulseMicrophoneAuthorization final : public MicrophoneAuthorization {
 public:
  // The status query and the request make the same check with the same step limit
  // (kavlo::pulse::kStepTimeout): a server slow enough to fail one fails the other, so a run never
  // passes the permission step only to fail its start. The request's four steps stay inside the
  // helper's 30 s wait.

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
