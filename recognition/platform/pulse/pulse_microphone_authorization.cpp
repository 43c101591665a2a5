/*
 * Runs one microphone probe in two ways: on the caller's thread for the status, and on a stored
 * thread for a request.
 */
#include "recognition/platform/pulse/pulse_microphone_authorization.h"

#include "recognition/platform/pulse/pulse_microphone_probe.h"

namespace kavlo::recognition::pulse {

PulseMicrophoneAuthorization::~PulseMicrophoneAuthorization() {
  std::lock_guard lock(mutex_);
  if (request_.joinable()) request_.join();
}

int PulseMicrophoneAuthorization::authorizationStatus() {
  return probeMicrophone();
}

void PulseMicrophoneAuthorization::requestAccess(std::function<void(bool granted)> completion) {
  std::lock_guard lock(mutex_);
  // Assigning to a std::thread that is still joinable calls std::terminate, so a second request
  // waits here for the first to finish.
  if (request_.joinable()) request_.join();
  request_ = std::thread(
      [completion = std::move(completion)] { completion(RequestGranted(probeMicrophone())); });
}

}  // namespace kavlo::recognition::pulse
