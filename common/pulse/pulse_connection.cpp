#include "common/pulse/pulse_connection.h"

#include <dlfcn.h>
#include <signal.h>

#include <mutex>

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

template <typename T>
void Finish(Query<T>& query) {
  query.done = true;
  pa_threaded_mainloop_signal(query.connection->mainloop(), 0);
}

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
  Connection::Lock lock(connection);
  pa_operation* operation = start(&query);
  if (operation == nullptr) return connection.lastError();
  if (!connection.waitFor([&] { return query.done; }, timeout)) {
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

struct TimeoutFlag {
  pa_threaded_mainloop* mainloop;
  bool expired = false;
};

void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto& flag = *static_cast<TimeoutFlag*>(userdata);
  flag.expired = true;
  pa_threaded_mainloop_signal(flag.mainloop, 0);
}

}  // namespace

void SilenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, SetNullLogTarget);
}

std::string ErrorText(int error) {
  const char* text = pa_strerror(error);
  return text != nullptr ? text : "Unknown error code";
}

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
  out.monitorOfSink = info.monitor_of_sink;
  return out;
}

Connection::~Connection() {
  disconnect();
}

void Connection::onContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<Connection*>(self)->mainloop_, 0);
}

int Connection::connect(const ConnectOptions& options) {
  if (connected()) return 0;
  disconnect();
  SilenceLibraryLog();
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) return PA_ERR_INTERNAL;
  pa_threaded_mainloop_set_name(mainloop_, "pulse-loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), options.clientName.c_str());
  if (context_ == nullptr) {
    disconnect();
    return PA_ERR_INTERNAL;
  }
  pa_context_set_state_callback(context_, &Connection::onContextState, this);

  // The loop thread inherits the signal mask of the thread that starts it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const int started = pa_threaded_mainloop_start(mainloop_);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started < 0) {
    disconnect();
    return PA_ERR_INTERNAL;
  }

  int error = 0;
  {
    Lock lock(*this);
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = pa_context_errno(context_);
    } else {
      const bool settled = waitFor(
          [&] {
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
          },
          options.timeout);
      if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        error = settled ? pa_context_errno(context_) : PA_ERR_TIMEOUT;
        if (error == 0) error = PA_ERR_CONNECTIONREFUSED;
      }
    }
  }
  if (error != 0) disconnect();
  return error;
}

bool Connection::connected() const {
  if (context_ == nullptr) return false;
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void Connection::disconnect() {
  if (mainloop_ != nullptr && context_ != nullptr) {
    Lock lock(*this);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  if (mainloop_ != nullptr) pa_threaded_mainloop_stop(mainloop_);
  if (context_ != nullptr) pa_context_unref(context_);
  context_ = nullptr;
  if (mainloop_ != nullptr) pa_threaded_mainloop_free(mainloop_);
  mainloop_ = nullptr;
}

int Connection::lastError() const {
  return context_ != nullptr ? pa_context_errno(context_) : 0;
}

Connection::Lock::Lock(const Connection& connection) : mainloop_(connection.mainloop_) {
  if (mainloop_ != nullptr) pa_threaded_mainloop_lock(mainloop_);
}

Connection::Lock::~Lock() {
  if (mainloop_ != nullptr) pa_threaded_mainloop_unlock(mainloop_);
}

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
