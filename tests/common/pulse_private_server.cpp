/*
 * Runs pulseaudio as a child process whose socket, home, runtime and state paths all lie under one
 * temporary directory made in the constructor. start() replaces any earlier process, then polls
 * with pactl until the socket answers. The directory outlives kill(), so address() stays the same
 * across restarts and a client can reconnect to it.
 */
#include "pulse_private_server.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "test_env.h"

namespace kavlo::testing {

PrivatePulseServer::PrivatePulseServer(std::vector<std::string> sinks, bool anonymous)
    : sinks_(std::move(sinks)), anonymous_(anonymous), dir_(makeTempDir("kavlo-own-pulse")) {
  runCommand("mkdir -p '" + dir_ + "/home' '" + dir_ + "/runtime' '" + dir_ +
             "/state' && chmod 700 '" + dir_ + "/runtime'");
}

PrivatePulseServer::~PrivatePulseServer() {
  kill();
}

bool PrivatePulseServer::start() {
  kill();
  // SIGKILL gives a server no chance to remove its socket file, so a leftover is cleared before
  // the new one binds that path.
  runCommand("rm -f '" + dir_ + "/native'");
  LaunchOptions options;
  options.executable = "/usr/bin/pulseaudio";
  options.args = {"--daemonize=no",
                  "-n",
                  "--exit-idle-time=-1",
                  "--disallow-exit",
                  "--use-pid-file=no",
                  "--log-target=stderr",
                  "--log-level=0",
                  "--load=module-native-protocol-unix socket=" + dir_ + "/native" +
                      (anonymous_ ? " auth-anonymous=1" : "")};
  for (const std::string& sink : sinks_) {
    options.args.push_back("--load=module-null-sink sink_name=" + sink +
                           " format=float32le rate=48000 channels=2");
  }
  options.env["HOME"] = dir_ + "/home";
  options.env["XDG_RUNTIME_DIR"] = dir_ + "/runtime";
  options.env["PULSE_STATE_PATH"] = dir_ + "/state";
  options.env["PULSE_SERVER"] = std::nullopt;
  server_ = std::make_unique<ChildProcess>(options);
  if (!server_->started()) return false;
  // 200 sleeps of 50 ms make 10 s, plus the time pactl takes. After a timeout the process stays
  // held until the next kill().
  for (int i = 0; i < 200; ++i) {
    if (runCommand("PULSE_SERVER='" + address() + "' pactl info >/dev/null 2>&1").status == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PrivatePulseServer::kill() {
  if (server_ == nullptr) return;
  server_->sendSignal(SIGCONT);
  server_->sendSignal(SIGKILL);
  server_->waitExit(Seconds(10));
  server_.reset();
}

void PrivatePulseServer::pause() {
  if (server_ != nullptr) server_->sendSignal(SIGSTOP);
}

void PrivatePulseServer::resume() {
  if (server_ != nullptr) server_->sendSignal(SIGCONT);
}

// The shell applies the assignment to the first simple command only: in "a | b", b does not get
// it.
std::string PrivatePulseServer::run(const std::string& command) const {
  return runCommand("PULSE_SERVER='" + address() + "' " + command).output;
}

}  // namespace kavlo::testing
