/*
 * Finds out whether the microphone may be used by trying to open it, then reduces the outcome to
 * an authorisation code. Connecting, looking up the default source and opening the stream run in
 * that order, and the first failure ends the attempt with its error. The error's PulseAudio code
 * then selects the result.
 */
#include "recognition/platform/pulse/pulse_microphone_probe.h"

#include <pulse/pulseaudio.h>

#include "common/pulse/pulse_connection.h"
#include "common/pulse/record_stream.h"
#include "recognition/platform/microphone_authorization.h"

namespace kavlo::recognition::pulse {
namespace {

using kavlo::pulse::Connection;

// Connects, finds the default source and opens a record stream on it for a moment.
Result<void> OpenDefaultSource(std::chrono::milliseconds stepTimeout) {
  Connection connection;
  kavlo::pulse::ConnectOptions options;
  options.clientName = "kavlo-shazamkit-helper";
  options.timeout = stepTimeout;
  if (const int error = connection.connect(options); error != 0) {
    return kavlo::pulse::ToError(error);
  }
  kavlo::pulse::SourceInfo source;
  if (const int error = connection.defaultSource(source, stepTimeout); error != 0) {
    return kavlo::pulse::ToError(error);
  }
  // Declared before the stream, so the stream is destroyed while the loop lock is still held, and
  // the connection goes last.
  Connection::Lock lock(connection);
  kavlo::pulse::RecordStream stream(connection);
  kavlo::pulse::RecordStreamOptions check;
  check.name = "microphone check";
  // A fixed 48 kHz mono format, not the source's own: no samples are read, only the opening
  // counts.
  check.sampleFormat = pa_sample_spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
  // Corked: the stream proves the source can be opened without any audio being captured.
  check.corked = true;
  return stream.openAndWait(source.name.c_str(), check, {}, stepTimeout);
}

}  // namespace

int AuthorizationCodeForError(int paError) {
  switch (paError) {
    case 0:
      return kAuthorizationAuthorized;
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return kAuthorizationDenied;
    default:
      return kAuthorizationNotDetermined;
  }
}

bool RequestGranted(int authorizationCode) {
  // With no default source the probe yields 0 (not determined), and the request still reports
  // true; only 1 and 2 give false.
  return authorizationCode != kAuthorizationDenied && authorizationCode != kAuthorizationRestricted;
}

int probeMicrophone(std::chrono::milliseconds stepTimeout) {
  const Result<void> opened = OpenDefaultSource(stepTimeout);
  return AuthorizationCodeForError(opened ? 0 : kavlo::pulse::PulseCode(opened.error()));
}

}  // namespace kavlo::recognition::pulse
