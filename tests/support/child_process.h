// ChildProcess: starts an executable the way the host application does (arguments, environment,
// pipes on stdin, stdout and stderr) and lets an end-to-end test talk to it line by line.
//
// Two reader threads collect stdout and stderr lines as they arrive; the test takes them with a
// timeout. The destructor kills a child that is still running (SIGKILL) and reaps it, so a failing
// test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavlo::testing {

using Seconds = std::chrono::duration<double>;

struct LaunchOptions {
  std::string executable;
  std::vector<std::string> args;
  // Variables set (or, with an empty optional, removed) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  bool clearEnv = false;  // start from an empty environment instead of the test's own
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); code holds the status
  int code = -1;
  bool signaled = false;  // ended by a signal; signal holds it
  int signal = 0;
};

class ChildProcess {
 public:
  // Starts the child; a failure to start is reported by started() and error().
  explicit ChildProcess(LaunchOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes text followed by a line feed to the child's stdin. False once stdin is closed.
  bool writeLine(const std::string& text);
  bool writeRaw(const std::string& bytes);
  void closeStdin();

  // The next complete line (without its line feed) within the timeout, or nothing.
  std::optional<std::string> readStdoutLine(Seconds timeout);
  std::optional<std::string> readStderrLine(Seconds timeout);
  // The first stdout line that satisfies the predicate; lines before it are consumed and kept in
  // the returned skipped list when one is given.
  std::optional<std::string> waitForStdout(const std::function<bool(const std::string&)>& match,
                                           Seconds timeout,
                                           std::vector<std::string>* skipped = nullptr);

  // Everything read so far that has not been taken, without waiting.
  std::vector<std::string> drainStdout();
  std::vector<std::string> drainStderr();
  // True once the child closed its stdout (usually: it ended).
  bool stdoutClosed();

  void sendSignal(int signal);
  // Waits for the child to end; nothing on timeout. Once it has ended, also waits (at most a
  // second, in case a process it started still holds them) until its stdout and stderr are read
  // to their end, so that every line it wrote is there for drainStdout() and drainStderr().
  std::optional<ExitStatus> waitExit(Seconds timeout);

 private:
  struct Stream {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::string partial;
    bool closed = false;
    std::thread reader;
  };
  void readLoop(Stream& stream);
  void awaitStreamsClosed(Seconds timeout);
  std::optional<std::string> readLine(Stream& stream, Seconds timeout);
  std::vector<std::string> drain(Stream& stream);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<ExitStatus> exit_;
  Stream out_;
  Stream err_;
};

}  // namespace kavlo::testing
