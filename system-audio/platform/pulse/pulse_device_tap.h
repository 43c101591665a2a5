// The device-tap interface on the PulseAudio client library (PipeWire serves the same API).
//
// - Default system output device: the server's default sink. Its identifier is the sink's index
//   plus 1 (so that 0 keeps meaning "none" while sink index 0 is valid); its UID is the sink's
//   name. No default sink: identifier 0 with status 0.
// - Process tap: a float32 interleaved stereo record stream on the default sink's monitor source,
//   at the sink's own sample rate, asking for 10 ms fragments. Monitoring leaves playback as it is.
//   The stream is made corked and uncorked by start().
// - Aggregate device: a record of the description (its "master" and "subdevices" name the sink,
//   "taps" the tap); nothing is created on the server for it.
// - IO queue and IO proc: the stream's read callback (on libpulse's loop thread) copies captured
//   bytes into a preallocated ring of 10 ms fragments; the queue's own thread runs the IO proc
//   once per complete fragment (see SerialIOQueue).
// - When the server's default sink changes, the record stream is moved to the new default sink's
//   monitor (or made anew there if the old stream died with its sink), so capture follows what
//   the machine plays.
//
// - When the server goes away (killed, restarted), the connection is made anew with back-off
//   (kavlo::pulse::Connection::keepConnected) and the record stream is made again on the default
//   sink's monitor, corked or not as before; meanwhile the IO proc simply does not run.
// - stop() sends the cork without waiting for the server's answer, and the other teardown steps
//   never wait for it either, so a stopped or hung server does not hold the exit up.
//
// Statuses: 0, or the negated libpulse error code (-PA_ERR_*), e.g. -6 when no server answers.
// Threads: every method on the main thread; each may block for a round trip to the server (at
// most kavlo::pulse::kStepTimeout a step; a refused connection is tried again for up to
// kavlo::pulse::kRefusalRetryWindow).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/pulse/pulse_connection.h"
#include "common/pulse/record_stream.h"
#include "common/result/result.h"
#include "system-audio/platform/device_tap.h"
#include "system-audio/platform/pulse/fragment_ring.h"

namespace kavlo::sysaudio::pulse {

class SerialIOQueue;

struct PulseDeviceTapOptions {
  std::string clientName = "Kavlo System Audio";
  // Each step with the server: the connect, each query, the stream becoming ready, the start.
  std::chrono::milliseconds stepTimeout{kavlo::pulse::kStepTimeout};
  uint32_t fragmentMilliseconds = 10;
  size_t ringSlots = 64;  // 640 ms of capture may wait for the IO thread before bytes are dropped
};

class PulseDeviceTap final : public DeviceTapPlatform {
 public:
  explicit PulseDeviceTap(PulseDeviceTapOptions options = {});
  ~PulseDeviceTap() override;  // destroys whatever is left and disconnects
  PulseDeviceTap(const PulseDeviceTap&) = delete;
  PulseDeviceTap& operator=(const PulseDeviceTap&) = delete;

  Status defaultSystemOutputDevice(AudioObjectID& device) override;
  Status deviceUID(AudioObjectID device, std::optional<std::string>& uid) override;
  Status createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
  Status destroyProcessTap(AudioObjectID tap) override;
  Status createAggregateDevice(const Dictionary& description, AudioObjectID& device) override;
  Status destroyAggregateDevice(AudioObjectID device) override;
  Status tapFormat(AudioObjectID tap, StreamDescription& format) override;
  std::unique_ptr<IOQueue> createSerialQueue(const std::string& label) override;
  Status createIOProcID(AudioObjectID device, IOQueue& queue, IOProc proc, void* context,
                        IOProcID& procId) override;
  Status destroyIOProcID(AudioObjectID device, IOProcID procId) override;
  Status start(AudioObjectID device, IOProcID procId) override;
  Status stop(AudioObjectID device, IOProcID procId) override;
  std::string newUUIDString() override;

  // The name of the sink whose monitor is being captured ("" without a tap). Main thread.
  std::string tappedSinkName();

 private:
  struct Tap;
  Status ensureConnected();
  // Loop thread (or main thread under the lock): makes the record stream on the sink's monitor.
  Result<void> connectStream(Tap& tap, const std::string& monitorSource, bool corked);
  // Loop thread: replaces the stream by a new one on tap.targetMonitor, corked unless started.
  void recreateStream(Tap& tap);
  // Under the lock: subscribes the current context to the default sink's changes.
  void followDefaultSink();
  // Loop thread (ReconnectHooks): the server went away, or is there again.
  void onConnectionLost();
  void onConnectionRestored();
  static void onMoved(pa_context* context, int success, void* self);
  static void onStreamReadable(void* self);
  static void onStreamState(pa_stream_state_t state, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onNewDefaultSink(pa_context* context, const pa_sink_info* info, int eol, void* self);

  PulseDeviceTapOptions options_;
  kavlo::pulse::Connection connection_;
  std::unique_ptr<Tap> tap_;
  AudioObjectID aggregateId_ = 0;
  std::unique_ptr<FragmentRing> ring_;
  SerialIOQueue* queue_ = nullptr;
  IOProcID procId_ = 0;
  AudioObjectID nextId_ = 1;
};

}  // namespace kavlo::sysaudio::pulse
