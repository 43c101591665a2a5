// One record stream on a sound-server source, owned for its whole life: made and connected in
// one call (a sample format, a fragment size and a start state), waited for by the connection's
// one wait rule, corked and uncorked, read, and closed without waiting for the server.
//
// Threads: every method runs under the connection's lock (Connection::Lock) or on its loop thread
// (inside a callback), except where it says "not on the loop thread". The hooks run on the loop
// thread with the lock held, like every libpulse callback; they must not wait for the server. The
// read hook is the capture path: read() and what the hook does there must not allocate, print or
// block. After close() (and so after destruction) no hook runs again.
//
// Failures come back as the shared result type: the code is the negated PA_ERR_* code (a failure
// without a cause named reads PA_ERR_NOENTITY, see FailureCode), the message libpulse's text.
//
// Ownership: the object owns its pa_stream (StreamHandle) and refers to the Connection, which
// must outlive it. Not copyable or movable: libpulse holds its address for the callbacks.
//
// Include as "common/pulse/record_stream.h" (target kavlo_common_pulse).
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/pulse/pulse_connection.h"
#include "common/pulse/pulse_timeouts.h"
#include "common/result/result.h"

namespace kavlo::pulse {

struct StreamUnref {
  void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};
using StreamHandle = std::unique_ptr<pa_stream, StreamUnref>;

struct RecordStreamOptions {
  std::string name = "record";  // what the server shows for the stream
  pa_sample_spec sampleFormat{};
  // None: libpulse's default map for the channel count.
  std::optional<pa_channel_map> channelMap;
  // The fragment size asked for (with latency adjustment, so that an idle source does not hold
  // data back in blocks of seconds); 0 leaves it to the server.
  std::chrono::milliseconds fragment{0};
  bool corked = false;  // start state: corked delivers nothing until setCorked(false)
  // Keep the stream's timing current, so that latency() answers without a round trip.
  bool timing = false;
};

// What a record stream tells its owner, on the loop thread with the lock held.
struct RecordStreamHooks {
  void (*readable)(void* context) = nullptr;  // data can be read()
  void (*stateChanged)(pa_stream_state_t state, void* context) = nullptr;
  void* context = nullptr;
};

class RecordStream {
 public:
  using Hooks = RecordStreamHooks;

  explicit RecordStream(Connection& connection) : connection_(connection) {}
  ~RecordStream();  // close()
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Makes a stream on `source` (null: the server's default source) and connects it; does not
  // wait for the server. Any stream held before is closed first. On failure nothing is held.
  Result<void> open(const char* source, const RecordStreamOptions& options, Hooks hooks = {});
  // Waits until the stream opened is ready (Connection::waitForStream). Not on the loop thread.
  // On failure the stream is closed.
  Result<void> waitReady(std::chrono::milliseconds timeout = kStepTimeout);
  // open, then waitReady. Not on the loop thread.
  Result<void> openAndWait(const char* source, const RecordStreamOptions& options, Hooks hooks = {},
                           std::chrono::milliseconds timeout = kStepTimeout);

  // Corks or uncorks and waits for the server's answer. Not on the loop thread.
  Result<void> setCorked(bool corked, std::chrono::milliseconds timeout = kStepTimeout);
  // Sends the cork without waiting for the answer (teardown never waits for the server).
  Result<void> sendCork();

  // Disconnects and releases the stream; never waits. Idempotent.
  void close();

  bool isOpen() const { return stream_ != nullptr; }
  // Open and neither failed nor terminated.
  bool isAlive() const;
  // The server's index of the stream (PA_INVALID_INDEX when none).
  uint32_t index() const;
  // The raw handle, for calls this class does not wrap (null when closed).
  pa_stream* get() const { return stream_.get(); }

  // Loop thread (the read hook): hands every fragment waiting to consume(const uint8_t* data,
  // size_t bytes), data null for a hole of that many bytes, and drops it. Never allocates.
  template <typename Consume>
  void read(Consume&& consume) {
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (stream_ == nullptr || pa_stream_peek(stream_.get(), &data, &bytes) < 0 || bytes == 0) {
        return;
      }
      consume(static_cast<const uint8_t*>(data), bytes);
      pa_stream_drop(stream_.get());
    }
  }

 private:
  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  Error failure() const;

  Connection& connection_;
  StreamHandle stream_;
  Hooks hooks_;
};

}  // namespace kavlo::pulse
