#include "recognition/platform/pulse/pulse_microphone_probe.h"

#include <pulse/pulseaudio.h>

#include "common/pulse/pulse_connection.h"
#include "recognition/platform/microphone_authorization.h"

namespace kavlo::recognition::pulse {
namespace {

using kavlo::pulse::Connection;

void onStreamState(pa_stream*, void* mainloop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

// Opens a record stream on the source and closes it again; 0 or PA_ERR_*.
int openRecordStream(Connection& connection, const char* sourceName,
                     std::chrono::milliseconds timeout) {
  Connection::Lock lock(connection);
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, 48000, 1};
  pa_stream* stream =
      pa_stream_new(connection.context(), "microphone check", &sampleFormat, nullptr);
  if (stream == nullptr) return connection.lastError();
  pa_stream_set_state_callback(stream, &onStreamState, connection.mainloop());
  int error = 0;
  // Corked: the stream proves the source can be opened without any audio being captured.
  if (pa_stream_connect_record(stream, sourceName, nullptr, PA_STREAM_START_CORKED) < 0) {
    error = connection.lastError();
  } else {
    error = connection.waitForStream(stream, timeout, PA_ERR_NOENTITY);
    pa_stream_disconnect(stream);
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_unref(stream);
  return error;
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
  return authorizationCode != kAuthorizationDenied && authorizationCode != kAuthorizationRestricted;
}

int probeMicrophone(std::chrono::milliseconds stepTimeout) {
  Connection connection;
  kavlo::pulse::ConnectOptions options;
  options.clientName = "kavlo-shazamkit-helper";
  options.timeout = stepTimeout;
  if (const int error = connection.connect(options); error != 0) {
    return AuthorizationCodeForError(error);
  }
  kavlo::pulse::SourceInfo source;
  if (const int error = connection.defaultSource(source, stepTimeout); error != 0) {
    return AuthorizationCodeForError(error);
  }
  return AuthorizationCodeForError(openRecordStream(connection, source.name.c_str(), stepTimeout));
}

}  // namespace kavlo::recognition::pulse
