// A writer killed in the middle of its work, for the catalog's crash tests: writeForever runs in
// a child process, calls ready() once its first write is whole and goes on writing; the child is
// killed with SIGKILL delayMs after that and reaped.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kavlo::recognition::testing {

// Empty when the child became ready and died of the signal; else what went wrong.
inline std::string killWriterWhileItWrites(
    const std::function<void(const std::function<void()>& ready)>& writeForever, int delayMs) {
  int ready[2];
  if (::pipe(ready) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(ready[0]);
    writeForever([&] {
      if (::write(ready[1], "x", 1) != 1) ::_exit(5);
    });
    ::_exit(6);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool becameReady = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (becameReady) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!becameReady) return "the writer ended before its first write was whole";
  if (!WIFSIGNALED(status)) return "the writer ended by itself";
  return "";
}

}  // namespace kavlo::recognition::testing
