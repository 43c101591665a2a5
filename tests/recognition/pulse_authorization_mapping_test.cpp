// Which sound-server failures the recognition helper takes for a refused microphone permission:
// only an access refusal is; every other failure (no server, a refused connection, a time limit,
// no memory, no source) is left to the start, which reports it with its own description.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <utility>
#include <vector>

#include "common/pulse/pulse_connection.h"
#include "recognition/platform/microphone_authorization.h"
#include "recognition/platform/pulse/pulse_microphone_probe.h"

namespace kavlo::recognition::pulse {
namespace {

TEST(PulseAuthorizationMapping, OnlyAnAccessRefusalIsADeniedPermission) {
  const std::vector<std::pair<int, int>> cases = {
      {0, kAuthorizationAuthorized},
      {PA_ERR_ACCESS, kAuthorizationDenied},
      {PA_ERR_AUTHKEY, kAuthorizationDenied},
      {PA_ERR_CONNECTIONREFUSED, kAuthorizationNotDetermined},
      {PA_ERR_CONNECTIONTERMINATED, kAuthorizationNotDetermined},
      {PA_ERR_TIMEOUT, kAuthorizationNotDetermined},
      {PA_ERR_INTERNAL, kAuthorizationNotDetermined},  // what an out-of-memory client gives
      {PA_ERR_NOENTITY, kAuthorizationNotDetermined},  // no microphone
      {PA_ERR_INVALIDSERVER, kAuthorizationNotDetermined},
      {PA_ERR_BADSTATE, kAuthorizationNotDetermined},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(AuthorizationCodeForError(error), code) << pa_strerror(error);
    EXPECT_EQ(RequestGranted(AuthorizationCodeForError(error)), code != kAuthorizationDenied)
        << pa_strerror(error);
  }
  EXPECT_FALSE(RequestGranted(kAuthorizationRestricted));
}

TEST(PulseAuthorizationMapping, ARefusalTriedAgainOrAFailureWithoutACodeIsNeverAnAnswer) {
  // What the connection tries again is a busy server, never a refused permission.
  for (int error = 1; error < PA_ERR_MAX; ++error) {
    if (!kavlo::pulse::IsMomentaryRefusal(error)) continue;
    EXPECT_EQ(AuthorizationCodeForError(error), kAuthorizationNotDetermined) << pa_strerror(error);
  }
  EXPECT_FALSE(kavlo::pulse::IsMomentaryRefusal(PA_ERR_ACCESS));
  EXPECT_FALSE(kavlo::pulse::IsMomentaryRefusal(PA_ERR_AUTHKEY));
  // A stream that failed without libpulse naming a cause is a failure, not "authorized".
  const kavlo::Error uncaused = kavlo::pulse::ToError(0);
  EXPECT_EQ(uncaused.code, -PA_ERR_NOENTITY);
  EXPECT_EQ(uncaused.message, "No such entity");
  EXPECT_EQ(AuthorizationCodeForError(kavlo::pulse::PulseCode(uncaused)),
            kAuthorizationNotDetermined);
}

}  // namespace
}  // namespace kavlo::recognition::pulse
