// A sound server that is slow to accept: a proxy on a unix socket of its own in front of a real
// server, which takes every connection at once but only starts passing bytes to and from the real
// server `delay` after it came in. To a client the handshake takes `delay` longer, as with a busy
// desktop server. Plain bytes only: clients behind it are told (clientEnvironment) to leave
// shared memory off, whose descriptors a byte relay cannot pass on. It can also refuse every
// connection for a while first (its socket is there but not yet listening, as with a server
// still starting), so that clients see "Connection refused" and must try again.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavlo::testing {

class SlowAcceptProxy {
 public:
  // upstream: the real server's PULSE_SERVER value ("unix:PATH" or a plain path).
  SlowAcceptProxy(std::string upstream, std::chrono::milliseconds delay);
  ~SlowAcceptProxy();  // stops accepting, ends every relay
  SlowAcceptProxy(const SlowAcceptProxy&) = delete;
  SlowAcceptProxy& operator=(const SlowAcceptProxy&) = delete;

  // Makes its socket in a new temporary folder and listens on it from `refuseFor` on (connections
  // before that are refused); true when the socket is there.
  bool start(std::chrono::milliseconds refuseFor = std::chrono::milliseconds(0));
  // The value for PULSE_SERVER.
  std::string address() const { return "unix:" + path_; }
  // PULSE_SERVER and the client configuration for a child behind the proxy.
  std::map<std::string, std::optional<std::string>> clientEnvironment() const;
  // Connections taken so far.
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop(std::chrono::milliseconds refuseFor);
  void relay(int client);

  std::string upstream_;
  std::chrono::milliseconds delay_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;  // guarded by mutex_
};

}  // namespace kavlo::testing
