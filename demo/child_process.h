// Child processes, started the way a host application starts the Kavlo helpers.
//
// HelperProcess starts an executable with an argument vector (never through a shell), an
// environment built from the demo's own plus overrides, and three pipes: the helper's stdin is
// ours to write command lines to, its stdout and stderr are read line by line by one reader
// thread each and queued until the caller takes them. The child gets its own process group (so a
// Ctrl-C in the terminal reaches only the demo, which then ends its helpers the way a host does)
// and is sent SIGTERM by the kernel should the demo itself die, so no helper outlives it.
//
// runTool runs a short-lived tool (ffmpeg, pactl, xwd, convert) to completion with a time limit
// and returns its exit status and standard output.
//
// All methods are called from one thread (the demo's main thread) except takeLine, which any one
// consumer thread may call per stream; they never block longer than the timeout they are given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavlo::demo {

using Seconds = std::chrono::duration<double>;

struct SpawnRequest {
  std::string executable;  // a path; it is not looked up in PATH unless it has no slash
  std::vector<std::string> args;
  // Variables set on top of the demo's own environment; an empty value removes the variable.
  std::map<std::string, std::optional<std::string>> env;
};

struct ExitStatus {
  bool exited = false;  // ended through exit(); code holds the status
  int code = -1;
  bool signaled = false;  // ended by a signal
  int signal = 0;
};
// "exit status 0", "killed by signal 9 (Killed)".
std::string describe(const ExitStatus& status);

enum class Stream { kStdout, kStderr };

class HelperProcess {
 public:
  HelperProcess() = default;
  // Ends a child that is still running (SIGTERM, then SIGKILL after a second), reaps it, and kills
  // anything left in its process group.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Starts the child. False with a reason in *error when it cannot be started (for example the
  // executable does not exist).
  bool start(const SpawnRequest& request, std::string* error);
  pid_t pid() const { return pid_; }
  bool running();

  // Writes one line (a line feed is appended). False when the helper's stdin is closed.
  bool writeLine(const std::string& line);
  void closeStdin();

  // The next line of the stream within the timeout, without its line feed; nothing on timeout or
  // once the stream has ended and every line was taken.
  std::optional<std::string> takeLine(Stream stream, Seconds timeout);
  // True once the stream reached its end and every line was taken.
  bool finished(Stream stream);

  void sendSignal(int signal);
  // Waits for the child to end; nothing on timeout. Once it has ended, the status is kept.
  std::optional<ExitStatus> waitExit(Seconds timeout);
  // Ends the child if needed: SIGTERM to its process group, and SIGKILL when it is still there
  // after the grace time.
  ExitStatus terminate(Seconds grace);

 private:
  struct Lines {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool ended = false;
    std::thread reader;
  };
  static void readLoop(Lines& lines);
  Lines& lines(Stream stream) { return stream == Stream::kStdout ? out_ : err_; }

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<ExitStatus> exit_;
  Lines out_;
  Lines err_;
};

struct ToolResult {
  bool started = false;  // false: the tool could not be started (error holds why)
  bool timedOut = false;
  ExitStatus status;
  std::string output;       // standard output
  std::string errorOutput;  // standard error, for reporting a failure
  std::string error;
  bool ok() const { return started && !timedOut && status.exited && status.code == 0; }
};
// Runs a tool to completion with the given argument vector; stdin is /dev/null.
ToolResult runTool(const std::vector<std::string>& argv, Seconds timeout,
                   const std::map<std::string, std::optional<std::string>>& env = {});

// True when an executable of that name is found in PATH (or the path given is executable).
bool haveTool(const std::string& name);

}  // namespace kavlo::demo
