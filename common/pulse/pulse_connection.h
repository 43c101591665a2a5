// The PulseAudio client connection shared by the helpers: a threaded main loop with one context,
// connected without autospawn and with a time limit, plus blocking queries of the server's
// defaults (server info, default sink, default source) and the text of libpulse error codes.
//
// Threads: libpulse runs its own main-loop thread ("the loop thread"); every callback of the
// context and of streams made on it runs there. The loop thread is started with SIGINT and SIGTERM
// (and every other blockable signal) blocked, so that process signals reach the program's own
// threads. Callers on other threads take `Connection::Lock` around any direct libpulse call on
// `context()`; the blocking queries below take the lock themselves and must be called WITHOUT it
// and never from the loop thread.
//
// Include as "common/pulse/pulse_connection.h" (target kavlo_common_pulse).
//
// Errors are returned as libpulse's positive error codes (PA_ERR_*, 0 for success); nothing
// throws. `ErrorText` turns a code into libpulse's own English text, `ToError` into the shared
// result type's error. A failure for which libpulse names no cause reads PA_ERR_NOENTITY
// (`FailureCode`): a stream or query fails without a cause when what it names went away.
//
// Time limits: every step (the connect with all its attempts, each query, each wait for a stream
// or an operation) is given kStepTimeout unless the caller says otherwise (pulse_timeouts.h).
// connect tries a connection the server refuses at the door again with back-off (ConnectRetry),
// so that a burst of clients starting at once all get in.
//
// Reconnection (keepConnected): once connected, a context that fails (the server was killed or
// restarted) is replaced by a new one, tried on the loop thread itself with back-off
// (ReconnectSchedule: 50 ms, doubling to 1 s, each attempt bounded). The loop thread and the
// mainloop stay the same throughout, so Lock and mainloop() keep working; context() changes only
// under the lock, and between the loss and the new context it is the old, failed one (every call
// on it fails cleanly with PA_ERR_BADSTATE). Nothing is written anywhere while this goes on.
//
// Cookie: a client library that finds no cookie file at its default place creates one there. The
// helpers keep no files, so when PULSE_COOKIE is unset and no cookie file exists at the default
// places, the context is pointed at a cookie that is read, never stored (/dev/zero); a local server
// authenticates the helper by its peer credentials, and a server that needs a cookie needs the
// user's existing cookie file, which is then used as before.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/pulse/pulse_timeouts.h"
#include "common/pulse/reconnect_schedule.h"
#include "common/result/result.h"

namespace kavlo::pulse {

// Turns libpulse's own log output off for this process (it would otherwise write to standard
// error). Idempotent and thread-safe; call it before the first connection. Falls back to doing
// nothing where the client library offers no way to silence it.
void SilenceLibraryLog();

// libpulse's text for a PA_ERR_* code ("Connection refused", ...); "OK" for 0.
std::string ErrorText(int error);

// The code of a failure: `error` itself, or PA_ERR_NOENTITY when libpulse named none (0).
int FailureCode(int error);

// The shared error for a failure's PA_ERR_* code: code -FailureCode(error), message its text.
kavlo::Error ToError(int error);

// The PA_ERR_* code back from such an error.
inline int PulseCode(const kavlo::Error& error) {
  return -error.code;
}

// A connection the server turned away at the door (its accept queue full, or it dropped the new
// client at once): worth another attempt, and never a refused permission.
bool IsMomentaryRefusal(int error);

struct ServerInfo {
  std::string serverName;
  std::string serverVersion;
  std::string defaultSinkName;    // empty when the server has no default sink
  std::string defaultSourceName;  // empty when the server has no default source
  uint32_t sampleRate = 0;        // the server's default sample format
  uint8_t channels = 0;
};

struct SinkInfo {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::string monitorSourceName;  // the source that records what the sink plays
  uint32_t sampleRate = 0;
  uint8_t channels = 0;
};

struct SourceInfo {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  uint32_t sampleRate = 0;
  uint8_t channels = 0;
  uint32_t monitorOfSink = PA_INVALID_INDEX;  // the sink it monitors, or PA_INVALID_INDEX
  bool isMonitor() const { return monitorOfSink != PA_INVALID_INDEX; }
};

struct ConnectOptions {
  std::string clientName = "kavlo";
  // Empty: the server libpulse would pick (PULSE_SERVER, client.conf, the user's runtime socket).
  std::string server;
  // The whole connect, every attempt included.
  std::chrono::milliseconds timeout{kStepTimeout};
};

// What a kept connection tells its owner; both run on the loop thread with the lock held and
// must not wait for the server (they may start requests and streams and return).
struct ReconnectHooks {
  // The context failed: streams made on it are dead; release them.
  std::function<void()> lost;
  // context() is a new, ready context: make streams and requests anew.
  std::function<void()> restored;
};

// True when a cookie file exists where the client library looks by default (PULSE_COOKIE, the
// configuration folder's "cookie", the legacy ~/.pulse-cookie); used by connect.
bool DefaultCookieFileExists();

class Connection {
 public:
  Connection() = default;
  ~Connection();  // disconnect()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the loop thread and connects the context (PA_CONTEXT_NOAUTOSPAWN: a missing server
  // is a failure, never a reason to start one). Blocks the calling thread until the context is
  // ready, has failed, or the timeout has passed (PA_ERR_TIMEOUT). A momentary refusal is tried
  // again with back-off within the timeout (ConnectRetry); a missing server so reads
  // PA_ERR_CONNECTIONREFUSED after about kRefusalRetryWindow. On failure everything is torn down
  // again and connect may be called anew. Calling it while connected returns 0.
  int connect(const ConnectOptions& options);
  bool connected() const;
  // Disconnects the context and stops and frees the loop thread. Never waits for the server (a
  // stopped server does not hold it up). Idempotent. Must not be called from the loop thread or
  // with the lock held. Ends keepConnected.
  void disconnect();

  // After a successful connect: from now on a failed context is replaced by a new one with
  // back-off, and the hooks run as described at ReconnectHooks. Call without the lock.
  void keepConnected(ReconnectHooks hooks, BackoffOptions backoff = {});
  // How many times keepConnected has replaced a failed context. Any thread.
  uint64_t reconnections() const { return reconnections_.load(std::memory_order_relaxed); }

  // Raw handles for callers that make their own streams or requests (null before connect()).
  // Use them only under Lock or from the loop thread.
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }
  // The context's latest error (PA_ERR_*), 0 before connect. Takes no lock; call under Lock.
  int lastError() const;

  // Holds the loop lock for its lifetime (pa_threaded_mainloop_lock/unlock). Not for use on the
  // loop thread, where the lock is already held.
  class Lock {
   public:
    explicit Lock(const Connection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

  // Waits, with the lock held by the caller, until done() is true or the timeout has passed;
  // true when done() became true. done() is checked under the lock each time the loop thread
  // signals (callbacks must call pa_threaded_mainloop_signal(mainloop(), 0) after changing what
  // done() reads). Also returns false at once when the context fails.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Waits with the lock held until the operation is no longer running, then unrefs it. On
  // timeout the operation is cancelled (its callback will not run) and PA_ERR_TIMEOUT returned.
  // A null operation gives the context's latest error.
  int waitOperation(pa_operation* operation, std::chrono::milliseconds timeout);
  // The one wait rule for a stream: waits with the lock held until a stream just connected has
  // left PA_STREAM_CREATING. 0 when it is ready; otherwise PA_ERR_TIMEOUT after timeout, or
  // FailureCode of the context's latest error when it failed or the connection broke.
  int waitForStream(pa_stream* stream, std::chrono::milliseconds timeout = kStepTimeout);

  // Blocking queries: call without the lock, never on the loop thread. 0 or PA_ERR_*.
  int serverInfo(ServerInfo& out, std::chrono::milliseconds timeout = kStepTimeout);
  // PA_ERR_NOENTITY when the server has no default sink (or it vanished meanwhile).
  int defaultSink(SinkInfo& out, std::chrono::milliseconds timeout = kStepTimeout);
  int sinkByName(const std::string& name, SinkInfo& out,
                 std::chrono::milliseconds timeout = kStepTimeout);
  int sinkByIndex(uint32_t index, SinkInfo& out, std::chrono::milliseconds timeout = kStepTimeout);
  // PA_ERR_NOENTITY when the server has no default source.
  int defaultSource(SourceInfo& out, std::chrono::milliseconds timeout = kStepTimeout);
  int sourceByName(const std::string& name, SourceInfo& out,
                   std::chrono::milliseconds timeout = kStepTimeout);

 private:
  static void onContextState(pa_context* context, void* self);
  static void onAttemptState(pa_context* context, void* self);
  static void onTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                      void* self);
  // Loop thread or under the lock.
  pa_context* newContext();
  void armTimer(ReconnectSchedule::Micros at);
  void cancelTimer();
  void retire(pa_context* context);
  void releaseRetired();
  void attemptFailed();
  // One connection attempt of connect, given `budget` for the handshake; 0 or PA_ERR_*.
  int attemptConnect(std::chrono::microseconds budget);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  ConnectOptions options_;

  // Reconnection state, guarded by the loop lock.
  bool keepConnected_ = false;
  ReconnectHooks hooks_;
  ReconnectSchedule schedule_;
  pa_context* attempt_ = nullptr;   // the context being tried
  pa_context* retired_ = nullptr;   // a failed attempt, unreferenced outside its own callback
  pa_time_event* timer_ = nullptr;  // the next attempt, or the running attempt's time limit
  std::atomic<uint64_t> reconnections_{0};
};

// Conversions of libpulse records, usable from the loop thread inside callbacks.
SinkInfo ToSinkInfo(const pa_sink_info& info);
SourceInfo ToSourceInfo(const pa_source_info& info);

}  // namespace kavlo::pulse
