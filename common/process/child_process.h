// ChildProcess: starts an executable the way a host application starts the Kavlo helpers (an
// argument vector, never a shell; an environment; pipes on stdin, stdout and stderr) and talks to
// it line by line. The demo starts its helpers and tools with it, the end-to-end tests the
// programs under test.
//
// Two reader threads, one per output stream, collect complete lines as they arrive and queue
// them until the caller takes them. The child starts with every signal at its default action and
// an empty signal mask, whatever the parent ignores or blocks. LaunchOptions chooses what differs
// between users: a process group of the child's own (so a Ctrl-C in a terminal reaches only the
// parent, and ending the child ends whatever it started), a SIGTERM from the kernel should the
// parent die, and how much time the child gets to stop when its ChildProcess goes away.
//
// Threads: start, writes, signals, waits and the destructor are called from one thread (the
// owner's); the read*, waitFor*, drain* and stdout* calls may each be called from any one
// consumer thread per stream. No call blocks longer than the timeout it is given, except the
// destructor (the stop grace, then at most 10 s for a killed child to be reaped).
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

#include "common/result/result.h"

namespace kavlo::common {

using Seconds = std::chrono::duration<double>;

struct LaunchOptions {
  // A path, or a bare name looked up in PATH.
  std::string executable;
  std::vector<std::string> args;
  // Variables set (or, with an empty optional, removed) on top of the parent's environment.
  std::map<std::string, std::optional<std::string>> env;
  bool clearEnv = false;  // start from an empty environment instead of the parent's own
  // The child leads a process group of its own; terminate() and the destructor signal the whole
  // group, and the destructor kills what is left in it.
  bool ownProcessGroup = false;
  // The kernel sends the child SIGTERM when the thread that started it ends (the parent dies).
  bool endWithParent = false;
  // What the destructor gives a child still running: SIGTERM and this long before SIGKILL; zero
  // sends SIGKILL at once.
  Seconds stopGrace{0};
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); code holds the status
  int code = -1;
  bool signaled = false;  // ended by a signal; signal holds it
  int signal = 0;
};
// "exit status 0", "killed by signal 9 (Killed)", "unknown end".
std::string describe(const ExitStatus& status);

// The executable a name starts: the name itself when it holds a slash, else the first executable
// file of that name in PATH (the usual default when PATH is unset). Empty when there is none.
std::string findExecutable(const std::string& name);

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts the child at once; started() tells whether that worked, startError() why not.
  explicit ChildProcess(const LaunchOptions& options);
  // Ends a child that is still running (see LaunchOptions::stopGrace), reaps it, and joins the
  // reader threads.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child (once per ChildProcess). Fails, with the errno and a sentence naming the
  // executable, when it is not found or not executable, or when pipes, fork or exec fail;
  // nothing is left running then.
  Result<void> start(const LaunchOptions& options);
  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }
  // Whether the child has not ended yet (reaps it when it has, as waitExit does).
  bool running();

  // Writes the bytes (writeLine: followed by a line feed) to the child's stdin. False when stdin
  // is closed or the child no longer reads it (EPIPE, never SIGPIPE).
  bool writeLine(const std::string& text);
  bool writeRaw(const std::string& bytes);
  void closeStdin();

  // The next complete line (without its line feed) within the timeout; nothing on timeout or once
  // the stream has ended and every line was taken. A last line without a line feed counts.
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
  // True once stdout is closed and every line of it was taken.
  bool stdoutExhausted();

  // Sends a signal to the child itself (not its group) while it has not been reaped.
  void sendSignal(int signal);
  // Waits for the child to end; nothing on timeout. Once it has ended, also waits (at most a
  // second, in case a process it started still holds them) until its stdout and stderr are read
  // to their end, so that every line it wrote is there to be read. The status is kept: later
  // calls return it at once. A child that cannot be waited for (reaped elsewhere) counts as
  // ended with an unknown status.
  std::optional<ExitStatus> waitExit(Seconds timeout);
  // Ends the child if it is still running: SIGTERM (to its group when it has its own), SIGKILL
  // when it is still there after grace (at once when grace is zero), and waits for it.
  ExitStatus terminate(Seconds grace);

 private:
  struct Stream {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;  // guarded by mutex
    std::string partial;            // reader thread only
    bool closed = false;            // guarded by mutex
    std::thread reader;
  };
  static void readLoop(Stream& stream);
  static std::optional<std::string> readLine(Stream& stream, Seconds timeout);
  static std::vector<std::string> drain(Stream& stream);
  void awaitStreamsClosed(Seconds timeout);
  void signalChild(int signal);

  LaunchOptions options_;
  std::string startError_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<ExitStatus> exit_;
  Stream out_;
  Stream err_;
};

}  // namespace kavlo::common
