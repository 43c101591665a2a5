/*
 * Listens on a unix socket and gives each accepted connection a thread, which waits out the delay,
 * connects upstream and copies bytes both ways until one side ends. The accept thread and the
 * relay threads share the stopping_ flag, which their loops poll so that the destructor can join
 * them. start() must succeed before clients are given the address.
 */
#include "slow_accept_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "test_env.h"

namespace kavlo::testing {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so one that exactly fills sun_path is refused
  // too.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Copies what is readable on `from` to `to`; false when `from` ended or either side failed.
bool Pass(int from, int to) {
  char buffer[65536];
  const ssize_t got = read(from, buffer, sizeof(buffer));
  if (got <= 0) return false;
  for (ssize_t sent = 0; sent < got;) {
    // A send may take only part of the data: if 40000 of 65536 bytes go out, the next round sends
    // 25536 from offset 40000. MSG_NOSIGNAL turns a closed peer into an error return instead of a
    // SIGPIPE that would end the test process.
    const ssize_t put = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += put;
  }
  return true;
}

}  // namespace

SlowAcceptProxy::SlowAcceptProxy(std::string upstream, std::chrono::milliseconds delay)
    : upstream_(upstream.starts_with("unix:") ? upstream.substr(5) : upstream), delay_(delay) {}

SlowAcceptProxy::~SlowAcceptProxy() {
  stopping_ = true;
  // The shutdown wakes a blocked accept4. The descriptor is closed only after the join, so the
  // accept thread can't use a reused number, and by then no more relays can be added.
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) close(listener_);
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mutex_);
    relays.swap(relays_);
  }
  for (std::thread& relay : relays) relay.join();
}

bool SlowAcceptProxy::start(std::chrono::milliseconds refuseFor) {
  dir_ = makeTempDir("kavlo-slow-server");
  path_ = dir_ + "/native";
  sockaddr_un address;
  if (!FillAddress(path_, address)) return false;
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  // On failure the socket stays in listener_ for the destructor to close.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
  std::ofstream(dir_ + "/client.conf") << "enable-shm = no\nenable-memfd = no\n";
  // With no refusal period, listening starts before the return, so a client can connect at once.
  // Otherwise the socket is bound but not listening, and acceptLoop calls listen later.
  if (refuseFor.count() == 0 && listen(listener_, 64) != 0) return false;
  acceptor_ = std::thread([this, refuseFor] { acceptLoop(refuseFor); });
  return true;
}

std::map<std::string, std::optional<std::string>> SlowAcceptProxy::clientEnvironment() const {
  return {{"PULSE_SERVER", address()}, {"PULSE_CLIENTCONFIG", dir_ + "/client.conf"}};
}

void SlowAcceptProxy::acceptLoop(std::chrono::milliseconds refuseFor) {
  if (refuseFor.count() > 0) {
    std::this_thread::sleep_for(refuseFor);
    if (listen(listener_, 64) != 0) return;
  }
  while (!stopping_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    ++accepted_;
    std::lock_guard lock(mutex_);
    // The relay thread owns client and closes it. Finished threads stay in relays_ until the
    // destructor joins them.
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void SlowAcceptProxy::relay(int client) {
  // The slow part: the connection waits, unanswered, before the real server sees it.
  const auto until = std::chrono::steady_clock::now() + delay_;
  // Short sleeps let a long delay end within about 10 ms of stopping_ being set.
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sockaddr_un address;
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stopping_ || server < 0 || !FillAddress(upstream_, address) ||
      connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (server >= 0) close(server);
    close(client);
    return;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (!stopping_) {
    // The 100 ms timeout is there to recheck stopping_ on idle connections. A hangup still goes
    // through Pass, so bytes left in the socket are forwarded before read reports the end.
    if (poll(fds, 2, 100) < 0) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Pass(client, server)) break;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Pass(server, client)) break;
  }
  close(server);
  close(client);
}

}  // namespace kavlo::testing
