#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace kavlo::demo {
namespace {

std::string resolveExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::vector<std::string> buildEnvironment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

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

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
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

HelperProcess::~HelperProcess() {
  if (pid_ > 0 && !exit_) terminate(Seconds(1));
  // Whatever the child left behind in its process group (it led the group) goes too, so that no
  // grandchild keeps the pipes open.
  if (pid_ > 0) kill(-pid_, SIGKILL);
  closeFd(stdinFd_);
  for (Lines* l : {&out_, &err_}) {
    if (l->reader.joinable()) l->reader.join();
    closeFd(l->fd);
  }
}

bool HelperProcess::start(const SpawnRequest& request, std::string* error) {
  std::string executable = resolveExecutable(request.executable);
  if (executable.empty() || access(executable.c_str(), X_OK) != 0) {
    *error = request.executable + ": not found or not executable";
    return false;
  }
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  std::vector<std::string> envp = buildEnvironment(request.env);
  std::vector<char*> argvPtr = pointers(argv);
  std::vector<char*> envpPtr = pointers(envp);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    *error = std::string("fork: ") + strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execve(argvPtr[0], argvPtr.data(), envpPtr.data());
    _exit(127);
  }
  pid_ = child;
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdinFd_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
  out_.reader = std::thread(readLoop, std::ref(out_));
  err_.reader = std::thread(readLoop, std::ref(err_));
  return true;
}

void HelperProcess::readLoop(Lines& lines) {
  std::string partial;
  char buffer[4096];
  while (true) {
    ssize_t n = read(lines.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', start)) {
      std::lock_guard lock(lines.mutex);
      lines.queue.push_back(partial.substr(start, nl - start));
      start = nl + 1;
      lines.changed.notify_all();
    }
    partial.erase(0, start);
  }
  std::lock_guard lock(lines.mutex);
  if (!partial.empty()) lines.queue.push_back(partial);
  lines.ended = true;
  lines.changed.notify_all();
}

bool HelperProcess::running() {
  if (pid_ <= 0 || exit_) return false;
  return !waitExit(Seconds(0)).has_value();
}

bool HelperProcess::writeLine(const std::string& line) {
  if (stdinFd_ < 0) return false;
  std::string data = line + "\n";
  // A helper that has ended closes its stdin: the write then fails with EPIPE instead of raising
  // SIGPIPE, which is held back on this thread and, when it came, taken off again.
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  size_t written = 0;
  bool ok = true;
  while (written < data.size()) {
    ssize_t n = write(stdinFd_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (!ok && errno == EPIPE) {
    timespec none{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void HelperProcess::closeStdin() {
  closeFd(stdinFd_);
}

std::optional<std::string> HelperProcess::takeLine(Stream stream, Seconds timeout) {
  Lines& l = lines(stream);
  std::unique_lock lock(l.mutex);
  l.changed.wait_for(lock, timeout, [&] { return !l.queue.empty() || l.ended; });
  if (l.queue.empty()) return std::nullopt;
  std::string line = std::move(l.queue.front());
  l.queue.pop_front();
  return line;
}

bool HelperProcess::finished(Stream stream) {
  Lines& l = lines(stream);
  std::lock_guard lock(l.mutex);
  return l.ended && l.queue.empty();
}

void HelperProcess::sendSignal(int signal) {
  if (pid_ > 0 && !exit_) kill(pid_, signal);
}

std::optional<ExitStatus> HelperProcess::waitExit(Seconds timeout) {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      exit_ = toExitStatus(raw);
      return exit_;
    }
    if (r < 0 && errno != EINTR) {
      exit_ = ExitStatus{};
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ExitStatus HelperProcess::terminate(Seconds grace) {
  if (auto status = waitExit(Seconds(0))) return *status;
  kill(-pid_, SIGTERM);
  if (auto status = waitExit(grace)) return *status;
  kill(-pid_, SIGKILL);
  if (auto status = waitExit(Seconds(5))) return *status;
  return ExitStatus{};
}

ToolResult runTool(const std::vector<std::string>& argv, Seconds timeout,
                   const std::map<std::string, std::optional<std::string>>& env) {
  ToolResult result;
  if (argv.empty()) {
    result.error = "no command";
    return result;
  }
  HelperProcess process;
  SpawnRequest request{argv[0], {argv.begin() + 1, argv.end()}, env};
  if (!process.start(request, &result.error)) return result;
  process.closeStdin();
  result.started = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining = [&] {
    return std::max(Seconds(0), Seconds(deadline - std::chrono::steady_clock::now()));
  };
  bool exited = false;
  while (!process.finished(Stream::kStdout) && remaining() > Seconds(0)) {
    std::optional<std::string> line =
        process.takeLine(Stream::kStdout, std::min(remaining(), Seconds(0.1)));
    if (line) {
      result.output += *line + "\n";
    } else if (exited) {
      break;  // the tool ended and its output has stopped (a leftover child may hold the pipe)
    } else {
      exited = process.waitExit(Seconds(0)).has_value();
    }
  }
  if (auto status = process.waitExit(remaining())) {
    result.status = *status;
    // A finished tool may have left children holding its pipes; they are no longer wanted.
    kill(-process.pid(), SIGKILL);
  } else {
    result.timedOut = true;
    result.status = process.terminate(Seconds(1));
  }
  while (auto line = process.takeLine(Stream::kStderr, Seconds(0.2))) {
    result.errorOutput += *line + "\n";
  }
  return result;
}

bool haveTool(const std::string& name) {
  std::string path = resolveExecutable(name);
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

}  // namespace kavlo::demo
