/*
 * Opens and holds one PulseAudio context on its own loop thread and turns the library's callbacks
 * into calls that block with a time limit. connect() repeats attemptConnect() as ConnectRetry
 * allows; after keepConnected(), a lost context is replaced by onTimer() and onAttemptState(),
 * which run on the loop thread and swap the new one into context_. Both threads share the
 * contexts, the timer and the schedule under the mainloop lock. Waits go through waitFor(), which
 * sleeps until a callback signals the loop. disconnect() ends the loop thread before it frees what
 * that thread uses.
 */
#include "common/pulse/pulse_connection.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "common/pulse/connect_retry.h"

namespace kavlo::pulse {
namespace {

// The client library logs through its common library's log module, which it exports without
// declaring in a public header; with a "null" target nothing reaches standard error.
void SetNullLogTarget() {
  using ParseTarget = void* (*)(const char*);
  using SetTarget = void (*)(void*);
  using FreeTarget = void (*)(void*);
  auto parse = reinterpret_cast<ParseTarget>(dlsym(RTLD_DEFAULT, "pa_log_parse_target"));
  auto set = reinterpret_cast<SetTarget>(dlsym(RTLD_DEFAULT, "pa_log_set_target"));
  auto release = reinterpret_cast<FreeTarget>(dlsym(RTLD_DEFAULT, "pa_log_target_free"));
  // Logging stays as it was when either of these is absent; the release function alone is
  // optional.
  if (parse == nullptr || set == nullptr) return;
  void* target = parse("null");
  if (target == nullptr) return;
  set(target);
  if (release != nullptr) release(target);
}

// Query results travel through one of these; the callback fills it on the loop thread.
template <typename T>
struct Query {
  Connection* connection = nullptr;
  T result;
  bool done = false;
  bool found = false;
};

// Runs on the loop thread, which holds the mainloop lock during callbacks, so the waiter sees done
// only together with result and found. The 0 means the loop does not pause until the waiter has
// taken the signal.
template <typename T>
void Finish(Query<T>& query) {
  query.done = true;
  pa_threaded_mainloop_signal(query.connection->mainloop(), 0);
}

// The library calls this with eol 0 for an entry, then with a nonzero eol: positive at the end of
// the list, negative on an error. The first entry is kept and only the closing call wakes the
// waiter. An unknown name thus ends with found still false, which RunQuery() reports as
// PA_ERR_NOENTITY.
void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto& query = *static_cast<Query<SinkInfo>*>(userdata);
  if (eol == 0 && info != nullptr && !query.found) {
    query.result = ToSinkInfo(*info);
    query.found = true;
    return;
  }
  if (eol != 0) Finish(query);
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto& query = *static_cast<Query<SourceInfo>*>(userdata);
  if (eol == 0 && info != nullptr && !query.found) {
    query.result = ToSourceInfo(*info);
    query.found = true;
    return;
  }
  if (eol != 0) Finish(query);
}

// Called once, with a null info on failure, so it finishes the query either way and found tells
// the two apart. The strings are copied because info is valid only during the callback.
void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto& query = *static_cast<Query<ServerInfo>*>(userdata);
  if (info != nullptr) {
    ServerInfo& out = query.result;
    out.serverName = info->server_name ? info->server_name : "";
    out.serverVersion = info->server_version ? info->server_version : "";
    out.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
    out.defaultSourceName = info->default_source_name ? info->default_source_name : "";
    out.sampleRate = info->sample_spec.rate;
    out.channels = info->sample_spec.channels;
    query.found = true;
  }
  Finish(query);
}

// Runs one request under the lock and waits for its callback; PA_ERR_NOENTITY when the callback
// reported nothing.
template <typename T, typename Start>
int RunQuery(Connection& connection, T& out, std::chrono::milliseconds timeout, Start start) {
  if (!connection.connected()) return PA_ERR_BADSTATE;
  Query<T> query;
  query.connection = &connection;
  // Held from the request to the copy of the result: the callback can run only while waitFor()
  // gives up the lock in its wait.
  Connection::Lock lock(connection);
  pa_operation* operation = start(&query);
  if (operation == nullptr) return connection.lastError();
  if (!connection.waitFor([&] { return query.done; }, timeout)) {
    // The callback's userdata points at query on this stack frame; cancelling keeps a late answer
    // from being written there after the return.
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return query.done ? 0
                      : (pa_context_get_state(connection.context()) == PA_CONTEXT_READY
                             ? PA_ERR_TIMEOUT
                             : PA_ERR_CONNECTIONTERMINATED);
  }
  pa_operation_unref(operation);
  if (!query.found) return PA_ERR_NOENTITY;
  out = query.result;
  return 0;
}

// Lives on waitFor()'s stack, so the timer that points to it must be freed before that call
// returns.
struct TimeoutFlag {
  pa_threaded_mainloop* mainloop;
  bool expired = false;
};

void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto& flag = *static_cast<TimeoutFlag*>(userdata);
  flag.expired = true;
  pa_threaded_mainloop_signal(flag.mainloop, 0);
}

// Follows symbolic links, as stat() does: a link to a regular file counts, a directory or a device
// does not.
bool IsFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A cookie the client library reads whole (all zero bytes) and so never writes: a file it cannot
// read in full makes it fall back to creating the default cookie file. The zero cookie tells the
// server nothing; a local server authenticates the helper by its peer credentials instead.
constexpr const char* kUnstoredCookie = "/dev/zero";

// Time base of the back-off schedule and of the deadlines in waitFor(), in microseconds. It is not
// the wall clock; armTimer() converts.
ReconnectSchedule::Micros Now() {
  return static_cast<ReconnectSchedule::Micros>(pa_rtclock_now());
}

}  // namespace

// True leaves the cookie to the library's own lookup. A nonempty PULSE_COOKIE is enough, whether
// or not its file exists. Otherwise just one configuration directory is tried, the first that the
// environment yields, and then the old file in HOME. With only HOME=/h set, these are
// /h/.config/pulse/cookie and /h/.pulse-cookie.
bool DefaultCookieFileExists() {
  if (!Environment("PULSE_COOKIE").empty()) return true;
  const std::string home = Environment("HOME");
  std::string configHome = Environment("PULSE_CONFIG_PATH");
  if (configHome.empty()) {
    const std::string xdg = Environment("XDG_CONFIG_HOME");
    if (!xdg.empty()) {
      configHome = xdg + "/pulse";
    } else if (!home.empty()) {
      configHome = home + "/.config/pulse";
    }
  }
  if (!configHome.empty() && IsFile(configHome + "/cookie")) return true;
  return !home.empty() && IsFile(home + "/.pulse-cookie");
}

void SilenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, SetNullLogTarget);
}

std::string ErrorText(int error) {
  const char* text = pa_strerror(error);
  return text != nullptr ? text : "Unknown error code";
}

// Keeps a failure for which the library recorded no error from reading as 0, which callers take
// for success.
int FailureCode(int error) {
  return error != 0 ? error : PA_ERR_NOENTITY;
}

// The error carries the library's code negated: PA_ERR_NOENTITY is 5 and becomes -5, and so does
// an error of 0.
kavlo::Error ToError(int error) {
  const int code = FailureCode(error);
  return kavlo::makeError(ErrorText(code), -code);
}

// Selects the failures connect() may try again; with any other code, a timeout for instance,
// ConnectRetry gives up at once.
bool IsMomentaryRefusal(int error) {
  return error == PA_ERR_CONNECTIONREFUSED || error == PA_ERR_CONNECTIONTERMINATED;
}

// Makes a copy that outlives the callback info belongs to; null strings become empty ones.
SinkInfo ToSinkInfo(const pa_sink_info& info) {
  SinkInfo out;
  out.index = info.index;
  out.name = info.name ? info.name : "";
  out.description = info.description ? info.description : "";
  out.monitorSourceName = info.monitor_source_name ? info.monitor_source_name : "";
  out.sampleRate = info.sample_spec.rate;
  out.channels = info.sample_spec.channels;
  return out;
}

SourceInfo ToSourceInfo(const pa_source_info& info) {
  SourceInfo out;
  out.index = info.index;
  out.name = info.name ? info.name : "";
  out.description = info.description ? info.description : "";
  out.sampleRate = info.sample_spec.rate;
  out.channels = info.sample_spec.channels;
  // PA_INVALID_INDEX when the source is not the monitor of a sink.
  out.monitorOfSink = info.monitor_of_sink;
  return out;
}

Connection::~Connection() {
  disconnect();
}

// Needs mainloop_, and returns an unconnected context whose reference the caller owns, or null.
// The cookie has to be loaded before the context connects. The file check is repeated for each
// context, so a cookie file created in the meantime is used by the next reconnection.
pa_context* Connection::newContext() {
  pa_context* context =
      pa_context_new(pa_threaded_mainloop_get_api(mainloop_), options_.clientName.c_str());
  if (context != nullptr && !DefaultCookieFileExists()) {
    pa_context_load_cookie_from_file(context, kUnstoredCookie);
  }
  return context;
}

// The signal comes first because attemptConnect() waits on it while keepConnected_ is still false.
// Past the guards, this is the loss of the current context: a pending timer or a running attempt
// means that reconnecting has already begun, and a second start would report the loss twice.
void Connection::onContextState(pa_context* context, void* self) {
  auto& connection = *static_cast<Connection*>(self);
  pa_threaded_mainloop_signal(connection.mainloop_, 0);
  if (!connection.keepConnected_ || context != connection.context_) return;
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return;
  if (connection.timer_ != nullptr || connection.attempt_ != nullptr) return;
  if (connection.hooks_.lost) connection.hooks_.lost();
  connection.schedule_.lost(Now());
  connection.armTimer(connection.schedule_.nextAttempt());
}

// One timer serves two purposes: the wait before the next attempt and the time limit of a running
// one; onTimer() tells them apart by attempt_. A time already past gives a wait of 0, and a time
// 50 ms ahead adds 50000 microseconds to the wall clock.
void Connection::armTimer(ReconnectSchedule::Micros at) {
  cancelTimer();
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  // The loop's timers take wall-clock times.
  const ReconnectSchedule::Micros wait = std::max<ReconnectSchedule::Micros>(0, at - Now());
  struct timeval when {};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(wait));
  timer_ = api->time_new(api, &when, &Connection::onTimer, this);
}

void Connection::cancelTimer() {
  if (timer_ == nullptr) return;
  pa_threaded_mainloop_get_api(mainloop_)->time_free(timer_);
  timer_ = nullptr;
}

// The callback is removed before the disconnect, which changes the state and would otherwise call
// back into this object. The last reference is not dropped here, because onAttemptState() gets
// here from inside that context's own callback; the next timer or disconnect() drops it. At most
// one retired context is held.
void Connection::retire(pa_context* context) {
  if (context == nullptr) return;
  pa_context_set_state_callback(context, nullptr, nullptr);
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) pa_context_disconnect(context);
  releaseRetired();
  retired_ = context;
}

void Connection::releaseRetired() {
  if (retired_ != nullptr) pa_context_unref(retired_);
  retired_ = nullptr;
}

// attempt_ must be null before the timer is armed, or onTimer() would take the end of the back-off
// wait for an expired attempt.
void Connection::attemptFailed() {
  retire(attempt_);
  attempt_ = nullptr;
  schedule_.failed(Now());
  armTimer(schedule_.nextAttempt());
}

void Connection::onTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                         void* self) {
  auto& connection = *static_cast<Connection*>(self);
  api->time_free(event);
  // Forgotten before anything below arms a new timer, since armTimer() would free the same event a
  // second time.
  if (connection.timer_ == event) connection.timer_ = nullptr;
  connection.releaseRetired();
  if (!connection.keepConnected_) return;
  // The running attempt's time limit passed: a server that took the socket but does not answer.
  if (connection.attempt_ != nullptr) {
    connection.attemptFailed();
    return;
  }
  connection.attempt_ = connection.newContext();
  if (connection.attempt_ == nullptr) {
    connection.schedule_.failed(Now());
    connection.armTimer(connection.schedule_.nextAttempt());
    return;
  }
  pa_context_set_state_callback(connection.attempt_, &Connection::onAttemptState, self);
  const char* server =
      connection.options_.server.empty() ? nullptr : connection.options_.server.c_str();
  if (pa_context_connect(connection.attempt_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    connection.attemptFailed();
    return;
  }
  connection.armTimer(Now() + static_cast<ReconnectSchedule::Micros>(
                                  connection.schedule_.options().attemptTimeout.count()) *
                                  1000);
}

// On success the order matters: the time limit is cancelled, the new context takes over context_
// and the callback that watches for a loss, and the old one is released. The restored hook runs
// last, on the loop thread, when the connection is already usable. Until then context_ is still
// the lost context, so connected() stays false.
void Connection::onAttemptState(pa_context* context, void* self) {
  auto& connection = *static_cast<Connection*>(self);
  if (context != connection.attempt_) return;
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    connection.cancelTimer();
    pa_context* old = connection.context_;
    connection.context_ = context;
    connection.attempt_ = nullptr;
    pa_context_set_state_callback(context, &Connection::onContextState, self);
    if (old != nullptr) {
      pa_context_set_state_callback(old, nullptr, nullptr);
      pa_context_unref(old);
    }
    connection.schedule_.succeeded();
    connection.reconnections_.fetch_add(1, std::memory_order_relaxed);
    pa_threaded_mainloop_signal(connection.mainloop_, 0);
    if (connection.hooks_.restored) connection.hooks_.restored();
    return;
  }
  if (!PA_CONTEXT_IS_GOOD(state)) {
    connection.cancelTimer();
    connection.attemptFailed();
  }
}

// Does nothing unless connect() has succeeded before. The hooks later run on the loop thread, but
// the lost hook can also run here, on the caller's thread, when the context has already failed: no
// further state change would come to start the timer.
void Connection::keepConnected(ReconnectHooks hooks, BackoffOptions backoff) {
  if (mainloop_ == nullptr || context_ == nullptr) return;
  Lock lock(*this);
  hooks_ = std::move(hooks);
  schedule_ = ReconnectSchedule(backoff);
  keepConnected_ = true;
  // Lost already, before this call: start at once.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && timer_ == nullptr) {
    if (hooks_.lost) hooks_.lost();
    schedule_.lost(Now());
    armTimer(schedule_.nextAttempt());
  }
}

// Each round builds a new mainloop and context, and disconnect() clears away whatever a failed
// round left, however far it got. The timeout covers all rounds: with 5000 ms, a second attempt
// begun 250 ms after the first has 4750 ms left. The waits between rounds block the calling
// thread.
int Connection::connect(const ConnectOptions& options) {
  if (connected()) return 0;
  disconnect();
  SilenceLibraryLog();
  ConnectRetryOptions retryOptions;
  retryOptions.budget = options.timeout;
  ConnectRetry retry(Now(), retryOptions);
  for (;;) {
    options_ = options;
    const int error = attemptConnect(std::chrono::microseconds(retry.attemptBudget(Now())));
    if (error == 0) return 0;
    disconnect();
    const std::optional<ReconnectSchedule::Micros> next =
        retry.retryAt(Now(), IsMomentaryRefusal(error));
    if (!next) return error;
    const ReconnectSchedule::Micros wait = *next - Now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
  }
}

int Connection::attemptConnect(std::chrono::microseconds budget) {
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) return PA_ERR_INTERNAL;
  pa_threaded_mainloop_set_name(mainloop_, "pulse-loop");
  context_ = newContext();
  if (context_ == nullptr) return PA_ERR_INTERNAL;
  pa_context_set_state_callback(context_, &Connection::onContextState, this);

  // The loop thread inherits the signal mask of the thread that starts it.
  sigset_t all, previous;
  sigfillset(&all);
  // With every signal blocked during the start, signals are delivered to the program's other
  // threads and not to the loop. The caller's mask is restored before the result is looked at, so
  // a failed start leaves it unchanged too.
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const int started = pa_threaded_mainloop_start(mainloop_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started < 0) return PA_ERR_INTERNAL;

  Lock lock(*this);
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int error = pa_context_errno(context_);
    // Without a recorded error this counts as a refusal, which connect() may try again.
    return error != 0 ? error : PA_ERR_CONNECTIONREFUSED;
  }
  const bool settled = waitFor(
      [&] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(budget));
  if (pa_context_get_state(context_) == PA_CONTEXT_READY) return 0;
  if (!settled) return PA_ERR_TIMEOUT;
  const int error = pa_context_errno(context_);
  return error != 0 ? error : PA_ERR_CONNECTIONREFUSED;
}

bool Connection::connected() const {
  if (context_ == nullptr) return false;
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// May be called repeatedly and at any stage of a connect. Clearing keepConnected_ and the timer
// under the lock stops new attempts. The lock must be released before the stop, which waits for
// the loop thread and would deadlock. Only after that thread has ended are the contexts and hooks
// dropped without the lock, and the mainloop goes last because the contexts use it. A hook must
// not call this: the loop thread cannot wait for itself.
void Connection::disconnect() {
  if (mainloop_ != nullptr) {
    Lock lock(*this);
    keepConnected_ = false;
    cancelTimer();
    retire(attempt_);
    attempt_ = nullptr;
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
    }
  }
  // The loop thread only polls; it ends without any answer from the server.
  if (mainloop_ != nullptr) pa_threaded_mainloop_stop(mainloop_);
  releaseRetired();
  if (context_ != nullptr) pa_context_unref(context_);
  context_ = nullptr;
  hooks_ = ReconnectHooks{};
  if (mainloop_ != nullptr) pa_threaded_mainloop_free(mainloop_);
  mainloop_ = nullptr;
}

int Connection::lastError() const {
  return context_ != nullptr ? pa_context_errno(context_) : 0;
}

// Does nothing without a mainloop. The library forbids taking this lock on the loop thread, so the
// hooks that run there must not call connected() or the queries.
Connection::Lock::Lock(const Connection& connection) : mainloop_(connection.mainloop_) {
  if (mainloop_ != nullptr) pa_threaded_mainloop_lock(mainloop_);
}

Connection::Lock::~Lock() {
  if (mainloop_ != nullptr) pa_threaded_mainloop_unlock(mainloop_);
}

// The caller holds the lock; the wait releases it while asleep and takes it again before
// returning. Signals are shared by all waiters, so each wake-up tests the condition anew. done()
// is tested before the time limit, so an answer that arrives together with the timeout still
// counts. A failed context ends the wait early, with false.
bool Connection::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  TimeoutFlag flag{mainloop_};
  const pa_usec_t deadline =
      pa_rtclock_now() +
      static_cast<pa_usec_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_time_event* timer = pa_context_rttime_new(context_, deadline, &OnTimeout, &flag);
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    if (flag.expired || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
    pa_threaded_mainloop_wait(mainloop_);
  }
  if (timer != nullptr) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
  return result;
}

// Installs no callback: the stream's own state callback has to signal the mainloop, or a change is
// noticed only at the next signal from elsewhere. The caller holds the lock.
int Connection::waitForStream(pa_stream* stream, std::chrono::milliseconds timeout) {
  const bool settled = waitFor(
      [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      timeout);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) return 0;
  if (!settled) return PA_ERR_TIMEOUT;
  return FailureCode(lastError());
}

// Takes over the caller's reference to the operation and needs the lock held. A null operation is
// a request that could not be started. A result of 0 says that the operation no longer runs, not
// that the server granted it; that is for the operation's own callback to tell.
int Connection::waitOperation(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (operation == nullptr) return lastError() != 0 ? lastError() : PA_ERR_UNKNOWN;
  // Operations started without a callback of their own still wake the waiter when they end.
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* mainloop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
      },
      mainloop_);
  const bool finished =
      waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  // Removed first, so that the cancel below does not signal the loop.
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (finished) return 0;
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ? PA_ERR_TIMEOUT
                                                            : PA_ERR_CONNECTIONTERMINATED;
}

int Connection::serverInfo(ServerInfo& out, std::chrono::milliseconds timeout) {
  return RunQuery(*this, out, timeout, [this](Query<ServerInfo>* query) {
    return pa_context_get_server_info(context_, &OnServerInfo, query);
  });
}

// Two queries in turn, each with the full timeout: 2000 ms can become nearly 4000. A sink that
// disappears between them gives PA_ERR_NOENTITY, as does a server without a default.
int Connection::defaultSink(SinkInfo& out, std::chrono::milliseconds timeout) {
  ServerInfo server;
  if (const int error = serverInfo(server, timeout); error != 0) return error;
  if (server.defaultSinkName.empty()) return PA_ERR_NOENTITY;
  return sinkByName(server.defaultSinkName, out, timeout);
}

int Connection::sinkByName(const std::string& name, SinkInfo& out,
                           std::chrono::milliseconds timeout) {
  return RunQuery(*this, out, timeout, [&](Query<SinkInfo>* query) {
    return pa_context_get_sink_info_by_name(context_, name.c_str(), &OnSinkInfo, query);
  });
}

int Connection::sinkByIndex(uint32_t index, SinkInfo& out, std::chrono::milliseconds timeout) {
  return RunQuery(*this, out, timeout, [&](Query<SinkInfo>* query) {
    return pa_context_get_sink_info_by_index(context_, index, &OnSinkInfo, query);
  });
}

// Works as defaultSink() does, with the same doubled time limit.
int Connection::defaultSource(SourceInfo& out, std::chrono::milliseconds timeout) {
  ServerInfo server;
  if (const int error = serverInfo(server, timeout); error != 0) return error;
  if (server.defaultSourceName.empty()) return PA_ERR_NOENTITY;
  return sourceByName(server.defaultSourceName, out, timeout);
}

int Connection::sourceByName(const std::string& name, SourceInfo& out,
                             std::chrono::milliseconds timeout) {
  return RunQuery(*this, out, timeout, [&](Query<SourceInfo>* query) {
    return pa_context_get_source_info_by_name(context_, name.c_str(), &OnSourceInfo, query);
  });
}

}  // namespace kavlo::pulse
