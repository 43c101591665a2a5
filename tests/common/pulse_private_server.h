// A private PulseAudio server of a test's own, for tests that kill, restart or stop the sound
// server under a running helper (the shared server of scripts/with-test-servers.sh stays
// untouched). It listens on DIR/native and has one float32 48 kHz stereo null sink per name
// given; the first is the default sink and its monitor the default source. With `anonymous`
// false the server admits only clients with its cookie or of its own user (peer credentials), as
// a desktop's server does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace kavlo::testing {

class PrivatePulseServer {
 public:
  explicit PrivatePulseServer(std::vector<std::string> sinks, bool anonymous = true);
  ~PrivatePulseServer();  // kills the server
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  // Starts the server and waits (up to 10 s) until it answers; true when it does.
  bool start();
  // SIGKILL, and waits until it is gone.
  void kill();
  // SIGSTOP / SIGCONT.
  void pause();
  void resume();

  // The value for PULSE_SERVER.
  std::string address() const { return "unix:" + dir_ + "/native"; }
  const std::string& dir() const { return dir_; }
  // Runs a client command (pactl, sox, ...) against this server; its standard output.
  std::string run(const std::string& command) const;

 private:
  std::vector<std::string> sinks_;
  bool anonymous_;
  std::string dir_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace kavlo::testing
