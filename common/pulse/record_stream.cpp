/*
 * Drives a libpulse record stream whose answers arrive asynchronously: open only sends the connect
 * request, and the outcome reaches onState on the loop thread, whose signal wakes a thread blocked
 * in one of the connection's waits. Failed connects and failed waits end in close, which leaves
 * stream_ null and the hooks empty, the state from which open can start again.
 */
#include "common/pulse/record_stream.h"

namespace kavlo::pulse {

RecordStream::~RecordStream() {
  close();
}

Error RecordStream::failure() const {
  return ToError(connection_.lastError());
}

Result<void> RecordStream::open(const char* source, const RecordStreamOptions& options,
                                Hooks hooks) {
  close();
  const pa_channel_map* map = options.channelMap ? &*options.channelMap : nullptr;
  stream_.reset(
      pa_stream_new(connection_.context(), options.name.c_str(), &options.sampleFormat, map));
  if (stream_ == nullptr) return failure();
  hooks_ = hooks;
  // Set before the connect below, so that no state change is missed.
  pa_stream_set_state_callback(stream_.get(), &RecordStream::onState, this);
  pa_stream_set_read_callback(stream_.get(), &RecordStream::onRead, this);

  pa_buffer_attr attributes{};
  const pa_buffer_attr* asked = nullptr;
  auto flags = static_cast<int>(PA_STREAM_NOFLAGS);
  if (options.fragment.count() > 0) {
    // In libpulse the largest uint32_t means "server default"; only fragsize carries a request
    // here.
    attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq =
        static_cast<uint32_t>(-1);
    // Milliseconds become microseconds, then bytes: 20 ms of 16-bit stereo at 48000 Hz is 20000
    // µs, 960 frames of 4 bytes, so 3840.
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(options.fragment.count()) * 1000, &options.sampleFormat));
    asked = &attributes;
    flags |= PA_STREAM_ADJUST_LATENCY;
  }
  if (options.corked) flags |= PA_STREAM_START_CORKED;
  if (options.timing) flags |= PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING;
  if (pa_stream_connect_record(stream_.get(), source, asked,
                               static_cast<pa_stream_flags_t>(flags)) < 0) {
    // Read before close, whose own libpulse calls could replace the context's latest error.
    const Error error = failure();
    close();
    return error;
  }
  return {};
}

Result<void> RecordStream::waitReady(std::chrono::milliseconds timeout) {
  if (stream_ == nullptr) return ToError(PA_ERR_BADSTATE);
  if (const int error = connection_.waitForStream(stream_.get(), timeout); error != 0) {
    close();
    return ToError(error);
  }
  return {};
}

Result<void> RecordStream::openAndWait(const char* source, const RecordStreamOptions& options,
                                       Hooks hooks, std::chrono::milliseconds timeout) {
  if (Result<void> opened = open(source, options, hooks); !opened) return opened;
  return waitReady(timeout);
}

// Unlike waitReady, a failure here leaves the stream open. After a timeout the server may still
// carry out the request, since cancelling an operation only drops its callback.
Result<void> RecordStream::setCorked(bool corked, std::chrono::milliseconds timeout) {
  if (!isAlive()) return ToError(PA_ERR_BADSTATE);
  const int error = connection_.waitOperation(
      pa_stream_cork(stream_.get(), corked ? 1 : 0, nullptr, nullptr), timeout);
  if (error != 0) return ToError(error);
  return {};
}

Result<void> RecordStream::sendCork() {
  // A dead stream delivers nothing more, so having nothing to cork counts as success.
  if (!isAlive()) return {};
  pa_operation* cork = pa_stream_cork(stream_.get(), 1, nullptr, nullptr);
  if (cork == nullptr) return failure();
  // Gives up only this reference; the request is still sent.
  pa_operation_unref(cork);
  return {};
}

void RecordStream::close() {
  if (stream_ == nullptr) return;
  // Detached first, so that the state change caused by the disconnect cannot reach the owner's
  // hooks.
  pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
  pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) pa_stream_disconnect(stream_.get());
  stream_.reset();
  hooks_ = Hooks{};
}

bool RecordStream::isAlive() const {
  // True while the stream is still being created, too, so alive does not mean ready.
  return stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()));
}

uint32_t RecordStream::index() const {
  return stream_ != nullptr ? pa_stream_get_index(stream_.get()) : PA_INVALID_INDEX;
}

void RecordStream::onState(pa_stream* stream, void* self) {
  auto& owner = *static_cast<RecordStream*>(self);
  // Wakes whoever waits in waitReady or setCorked.
  pa_threaded_mainloop_signal(owner.connection_.mainloop(), 0);
  // A woken waiter needs the loop lock to return, so this hook finishes first.
  if (owner.hooks_.stateChanged != nullptr) {
    owner.hooks_.stateChanged(pa_stream_get_state(stream), owner.hooks_.context);
  }
}

void RecordStream::onRead(pa_stream*, size_t, void* self) {
  auto& owner = *static_cast<RecordStream*>(self);
  if (owner.hooks_.readable != nullptr) owner.hooks_.readable(owner.hooks_.context);
}

}  // namespace kavlo::pulse
