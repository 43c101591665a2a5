/*
 * Starts a program with its stdin, stdout and stderr on pipes and lets a test talk to it line by
 * line. The constructor spawns it and starts one reader thread for each output stream; these
 * threads split the bytes into lines and queue them under the stream's mutex. Reading, waiting and
 * draining all take lines out of those queues, so a line is handed out once. waitExit reaps the
 * child and keeps its status, which sendSignal and the destructor check before signalling.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kavlo::testing {
namespace {

// Goes through a map so that an override replaces the inherited value and a name appears once in
// the result.
std::vector<std::string> buildEnvironment(const LaunchOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clearEnv) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
      auto eq = text.find('=');
      if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      // An entry without a value removes the inherited variable, which is not the same as setting
      // it to an empty string.
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(LaunchOptions options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own stdin open and never see its end. The copies made by dup2 below do not carry the flag and
  // stay open.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The child starts with default signal dispositions and an empty mask, as from a host.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the two signal sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStrings;
  argStrings.push_back(options.executable);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStrings is complete, because growing the vector could move the
  // strings they point into.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The path is used as given, without a PATH search, and an error comes back as the return value
  // rather than in errno.
  int rc = posix_spawn(&pid, options.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent has to drop the child's ends: while it held a write end, the reader threads would
  // never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return;
  }
  pid_ = pid;
  stdinFd_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
  // Started last, since the loop reads the descriptor stored just above.
  out_.reader = std::thread([this] { readLoop(out_); });
  err_.reader = std::thread([this] { readLoop(err_); });
}

ChildProcess::~ChildProcess() {
  closeStdin();
  if (pid_ > 0 && !exit_) {
    kill(pid_, SIGKILL);
    waitExit(Seconds(10));
  }
  // Each reader is joined before its descriptor is closed, so no thread is still reading from it.
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
    if (s->fd >= 0) close(s->fd);
  }
}

void ChildProcess::readLoop(Stream& stream) {
  char buf[4096];
  while (true) {
    ssize_t n = read(stream.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read returns, so a silent child does not block those taking lines.
    std::lock_guard lock(stream.mutex);
    if (n <= 0) {
      // End of file and a read error both close the stream; text left without a newline still
      // becomes the last line.
      if (!stream.partial.empty()) stream.lines.push_back(std::move(stream.partial));
      stream.partial.clear();
      stream.closed = true;
      stream.changed.notify_all();
      return;
    }
    stream.partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    // A chunk may hold several lines or part of one: "ab\ncd" queues "ab" and keeps "cd" for the
    // next read.
    while ((pos = stream.partial.find('\n')) != std::string::npos) {
      stream.lines.push_back(stream.partial.substr(0, pos));
      stream.partial.erase(0, pos + 1);
    }
    stream.changed.notify_all();
  }
}

bool ChildProcess::writeRaw(const std::string& bytes) {
  if (stdinFd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may accept only part of the bytes, so the rest is offered again from done onwards.
    ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ChildProcess::writeLine(const std::string& text) {
  return writeRaw(text + "\n");
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

std::optional<std::string> ChildProcess::readLine(Stream& stream, Seconds timeout) {
  std::unique_lock lock(stream.mutex);
  // Queued lines are still delivered after the stream has closed. An empty result means either a
  // timeout or the end of the output.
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

std::optional<std::string> ChildProcess::waitForStdout(
    const std::function<bool(const std::string&)>& match, Seconds timeout,
    std::vector<std::string>* skipped) {
  // One deadline covers the whole search: with 15 s, a line that does not match after 6 s leaves 9
  // s for the rest.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    auto line = readStdoutLine(std::chrono::duration_cast<Seconds>(left));
    if (!line) return std::nullopt;
    if (match(*line)) return line;
    // Lines passed over have left the queue and are lost unless the caller gave a vector for them.
    if (skipped) skipped->push_back(*line);
  }
}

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

void ChildProcess::sendSignal(int signal) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent after that.
  if (pid_ > 0 && !exit_) kill(pid_, signal);
}

void ChildProcess::awaitStreamsClosed(Seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (Stream* s : {&out_, &err_}) {
    std::unique_lock lock(s->mutex);
    s->changed.wait_until(lock, deadline, [s] { return s->closed; });
  }
}

std::optional<ExitStatus> ChildProcess::waitExit(Seconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        s.signaled = true;
        s.signal = WTERMSIG(status);
      }
      exit_ = s;
      // The last output may still be in the pipes when the child exits; this gives the readers up
      // to a second to queue it, so a drain afterwards finds it.
      awaitStreamsClosed(Seconds(1));
      return exit_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so even a zero timeout looks once. The child is left running and the
    // call can be repeated.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace kavlo::testing
