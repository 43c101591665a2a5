/*
 * Runs a child program with its stdin, stdout and stderr on pipes. start forks, learns over a
 * fourth pipe whether the exec worked, and then starts two reader threads that split the output
 * into lines, queued under each Stream's mutex for the read and drain methods. After a successful
 * start, waitExit alone reaps the child and records exit_; running, terminate and the destructor
 * rely on it. pid_, exit_ and stdinFd_ are used without a lock, so calls that touch them must not
 * overlap.
 */
#include "common/process/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <utility>

extern char** environ;

namespace kavlo::common {
namespace {

// Bounds the wait for a child after SIGKILL; when it runs out, terminate returns an empty
// ExitStatus.
constexpr Seconds kReapAfterKill{10};
// How long waitExit waits for the output of an ended child to reach its end.
constexpr Seconds kOutputDrain{1};

// Starts from the inherited variables unless clearEnv is set, then applies options.env on top: a
// value replaces, an empty optional removes. With A=1 and B=2 inherited, setting A to 3 and B to
// no value leaves just A=3.
std::vector<std::string> buildEnvironment(const LaunchOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clearEnv) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string text(*entry);
      const size_t eq = text.find('=');
      if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged while the
// result is in use. execve needs the closing null pointer.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

ExitStatus toExitStatus(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signaled = true;
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Resetting fd to -1 makes a second close harmless, which lets closeAll run after some pipe ends
// are already closed or handed over.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error systemError(const std::string& what, int error) {
  return makeError(what + ": " + std::strerror(error), error);
}

// The child's side between fork and exec: only async-signal-safe calls. Reports a failed exec
// through statusFd (close-on-exec, so a successful exec closes it without a word).
[[noreturn]] void becomeChild(const LaunchOptions& options, pid_t parent, int in, int out, int err,
                              int statusFd, char* const* argv, char* const* envp) {
  if (options.endWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
  }
  // The group id becomes the child's own pid, so signalChild can reach the whole group through
  // -pid_.
  if (options.ownProcessGroup) setpgid(0, 0);
  // Descriptors made by dup2 do not inherit close-on-exec, so these three outlive the exec while
  // the original pipe ends close.
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  // Ignored signals and the blocked mask would survive the exec. Handlers are reset before
  // unblocking, so a pending signal cannot run one of the parent's handlers here. The calls for
  // SIGKILL and SIGSTOP fail harmlessly.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(argv[0], argv, envp);
  // execve returns only on failure; errno is saved before write can change it.
  const int error = errno;
  ssize_t ignored = write(statusFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::string describe(const ExitStatus& status) {
  if (status.exited) return "exit status " + std::to_string(status.code);
  if (status.signaled) {
    return "killed by signal " + std::to_string(status.signal) + " (" + strsignal(status.signal) +
           ")";
  }
  return "unknown end";
}

std::string findExecutable(const std::string& name) {
  if (name.empty()) return "";
  // A name with a slash skips the PATH search and is returned unchecked; start tests it for
  // execute permission.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A constructor has no result to return, so a failed start is kept as text in startError_ and pid_
// stays unset.
ChildProcess::ChildProcess(const LaunchOptions& options) {
  Result<void> started = start(options);
  if (!started) startError_ = started.error().message;
}

ChildProcess::~ChildProcess() {
  closeStdin();
  if (pid_ > 0 && !exit_) terminate(options_.stopGrace);
  // Whatever the child left behind in its process group goes too, so that no grandchild keeps
  // the pipes open.
  if (pid_ > 0 && options_.ownProcessGroup) kill(-pid_, SIGKILL);
  for (Stream* s : {&out_, &err_}) {
    // The join waits for the end of the output, so it comes after the kills. The descriptor is
    // closed only after the join, because the reader is still using it until then.
    if (s->reader.joinable()) s->reader.join();
    closeFd(s->fd);
  }
}

Result<void> ChildProcess::start(const LaunchOptions& options) {
  if (pid_ > 0) return makeError("the child process was started already");
  const std::string executable = findExecutable(options.executable);
  if (executable.empty() || access(executable.c_str(), X_OK) != 0) {
    return makeError(options.executable + ": not found or not executable", ENOENT);
  }
  // All strings and pointer arrays are built before fork, since the child may not allocate memory
  // afterwards.
  std::vector<std::string> argStrings{executable};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  int fds[8];
  std::fill(std::begin(fds), std::end(fds), -1);
  auto closeAll = [&fds] {
    for (int& fd : fds) closeFd(fd);
  };
  for (int i = 0; i < 8; i += 2) {
    if (pipe2(fds + i, O_CLOEXEC) != 0) {
      const int error = errno;
      closeAll();
      return systemError("pipe", error);
    }
  }
  int& inRead = fds[0];
  int& inWrite = fds[1];
  int& outRead = fds[2];
  int& outWrite = fds[3];
  int& errRead = fds[4];
  int& errWrite = fds[5];
  int& statusRead = fds[6];
  int& statusWrite = fds[7];

  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    closeAll();
    return systemError("fork", error);
  }
  if (child == 0) {
    becomeChild(options, parent, inRead, outWrite, errWrite, statusWrite, argv.data(), envp.data());
  }
  // The parent has to drop its copies of the write ends; otherwise the status read below and the
  // reader threads would never see end of file.
  closeFd(inRead);
  closeFd(outWrite);
  closeFd(errWrite);
  closeFd(statusWrite);
  int execError = 0;
  ssize_t n;
  do {
    // Blocks until the exec is decided: 0 bytes means the pipe closed without a report, while a
    // positive count means execError holds the child's errno.
    n = read(statusRead, &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  closeFd(statusRead);
  if (n > 0) {
    int ignored = 0;
    // Reaps the child whose exec failed, so that it does not remain a zombie.
    while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    return systemError(executable, execError);
  }
  options_ = options;
  pid_ = child;
  stdinFd_ = std::exchange(inWrite, -1);
  out_.fd = std::exchange(outRead, -1);
  err_.fd = std::exchange(errRead, -1);
  // The threads hold references to out_ and err_, so both must stay in place until the destructor
  // has joined them.
  out_.reader = std::thread(readLoop, std::ref(out_));
  err_.reader = std::thread(readLoop, std::ref(err_));
  return {};
}

// Collects bytes in partial and queues each finished line without its newline. Reading "ab\ncd"
// and then end of file queues "ab" and "cd". A read error counts as the end.
void ChildProcess::readLoop(Stream& stream) {
  char buf[4096];
  while (true) {
    const ssize_t n = read(stream.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read returns, so consumers are not held up while the child is silent.
    std::lock_guard lock(stream.mutex);
    if (n <= 0) {
      if (!stream.partial.empty()) stream.lines.push_back(std::move(stream.partial));
      stream.partial.clear();
      stream.closed = true;
      stream.changed.notify_all();
      return;
    }
    stream.partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = stream.partial.find('\n')) != std::string::npos) {
      stream.lines.push_back(stream.partial.substr(0, pos));
      stream.partial.erase(0, pos + 1);
    }
    stream.changed.notify_all();
  }
}

// May reap the child, and then waits up to kOutputDrain for its output to end.
bool ChildProcess::running() {
  if (pid_ <= 0 || exit_) return false;
  return !waitExit(Seconds(0)).has_value();
}

bool ChildProcess::writeRaw(const std::string& bytes) {
  if (stdinFd_ < 0) return false;
  // A child that has ended closes its stdin: the write then fails with EPIPE instead of raising
  // SIGPIPE, which is held back on this thread and, when it came, taken off again.
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    // A pipe may accept only part of the bytes, so the loop continues from done. A false result
    // can therefore follow a partial write.
    const ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!ok && errno == EPIPE) {
    timespec none{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

bool ChildProcess::writeLine(const std::string& text) {
  return writeRaw(text + "\n");
}

void ChildProcess::closeStdin() {
  closeFd(stdinFd_);
}

// Lines still queued are delivered after the stream closes. An empty result means either timeout
// or end of output; for stdout, stdoutExhausted tells them apart.
std::optional<std::string> ChildProcess::readLine(Stream& stream, Seconds timeout) {
  std::unique_lock lock(stream.mutex);
  stream.changed.wait_for(lock, timeout, [&] { return !stream.lines.empty() || stream.closed; });
  if (stream.lines.empty()) return std::nullopt;
  std::string line = std::move(stream.lines.front());
  stream.lines.pop_front();
  return line;
}

std::optional<std::string> ChildProcess::readStdoutLine(Seconds timeout) {
  return readLine(out_, timeout);
}

std::optional<std::string> ChildProcess::readStderrLine(Seconds timeout) {
  return readLine(err_, timeout);
}

// One deadline covers all lines read. Lines that do not match leave the queue and are lost unless
// skipped is given. A zero timeout returns nothing, even with lines waiting.
std::optional<std::string> ChildProcess::waitForStdout(
    const std::function<bool(const std::string&)>& match, Seconds timeout,
    std::vector<std::string>* skipped) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    auto line = readStdoutLine(std::chrono::duration_cast<Seconds>(left));
    if (!line) return std::nullopt;
    if (match(*line)) return line;
    if (skipped) skipped->push_back(*line);
  }
}

// Takes complete lines without waiting; an unfinished one stays in partial.
std::vector<std::string> ChildProcess::drain(Stream& stream) {
  std::lock_guard lock(stream.mutex);
  std::vector<std::string> out(stream.lines.begin(), stream.lines.end());
  stream.lines.clear();
  return out;
}

std::vector<std::string> ChildProcess::drainStdout() {
  return drain(out_);
}

std::vector<std::string> ChildProcess::drainStderr() {
  return drain(err_);
}

bool ChildProcess::stdoutClosed() {
  std::lock_guard lock(out_.mutex);
  return out_.closed;
}

bool ChildProcess::stdoutExhausted() {
  std::lock_guard lock(out_.mutex);
  // A closed stream can still have queued lines, so both conditions are needed.
  return out_.closed && out_.lines.empty();
}

void ChildProcess::sendSignal(int signal) {
  // Once the child is reaped its pid may belong to another process, hence the exit_ check.
  if (pid_ > 0 && !exit_) kill(pid_, signal);
}

// Unlike sendSignal, reaches the child's whole process group when it has its own.
void ChildProcess::signalChild(int signal) {
  if (pid_ <= 0 || exit_) return;
  kill(options_.ownProcessGroup ? -pid_ : pid_, signal);
}

// Both streams share one deadline, so the total wait stays within timeout even if a grandchild
// holds a pipe open.
void ChildProcess::awaitStreamsClosed(Seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (Stream* s : {&out_, &err_}) {
    if (!s->reader.joinable()) continue;
    std::unique_lock lock(s->mutex);
    s->changed.wait_until(lock, deadline, [s] { return s->closed; });
  }
}

std::optional<ExitStatus> ChildProcess::waitExit(Seconds timeout) {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    // An error other than EINTR also ends the wait, with an empty status that describe calls
    // "unknown end".
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      exit_ = r == pid_ ? toExitStatus(raw) : ExitStatus{};
      awaitStreamsClosed(kOutputDrain);
      return exit_;
    }
    // Checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Escalates from SIGTERM to SIGKILL, returning as soon as the child is reaped; a zero grace goes
// straight to SIGKILL.
ExitStatus ChildProcess::terminate(Seconds grace) {
  if (pid_ <= 0) return ExitStatus{};
  if (auto status = waitExit(Seconds(0))) return *status;
  if (grace > Seconds(0)) {
    signalChild(SIGTERM);
    if (auto status = waitExit(grace)) return *status;
  }
  signalChild(SIGKILL);
  if (auto status = waitExit(kReapAfterKill)) return *status;
  return ExitStatus{};
}

}  // namespace kavlo::common
