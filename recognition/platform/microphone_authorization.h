// Whether the recognition helper may use the microphone, and the request for access.
//
// The codes are the helper's authorisation codes; each platform supplies them from whatever
// governs microphone use there (on Linux: what the sound server allows).
#pragma once

#include <functional>

namespace kavlo::recognition {

enum AuthorizationCode : int {
  kAuthorizationNotDetermined = 0,
  kAuthorizationRestricted = 1,
  kAuthorizationDenied = 2,
  kAuthorizationAuthorized = 3,
};

class MicrophoneAuthorization {
 public:
  virtual ~MicrophoneAuthorization() = default;

  // The current authorisation code. Main thread; answers promptly (bounded by a short internal
  // limit) and never fails: what cannot be learnt becomes a code.
  virtual int authorizationStatus() = 0;

  // Asks for access. Main thread; returns at once. The completion runs exactly once, with true
  // when access is granted, on a thread other than the caller's and at any time, possibly long
  // after the caller stopped waiting; it owns what it captures.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace kavlo::recognition
