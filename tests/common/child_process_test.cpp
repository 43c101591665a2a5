// The child-process launcher against real short-lived children (/bin/sh, /bin/cat): output that
// arrives after the exit is still read, the child starts with clean signal state, a failed exec
// is a failed start, writes to an ended child fail without SIGPIPE, and a child with a process
// group of its own takes what it started with it.
#include "common/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavlo::common {
namespace {

LaunchOptions shell(const std::string& script) {
  LaunchOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

TEST(ChildProcessTest, OutputWrittenAfterTheExitByWhatTheChildStartedIsStillRead) {
  // The shell ends at once; the line its background job writes 0.3 s later is read before
  // waitExit returns.
  ChildProcess child(shell("(sleep 0.3; echo late) & echo early"));
  ASSERT_TRUE(child.started()) << child.startError();
  std::optional<ExitStatus> status = child.waitExit(Seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(child.drainStdout(), (std::vector<std::string>{"early", "late"}));
  EXPECT_TRUE(child.stdoutClosed());
  EXPECT_TRUE(child.stdoutExhausted());
}

// The signal set of a /proc/<pid>/status line ("SigIgn:\t0000000000001000").
std::string statusField(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t:", name.size()));
  }
  return "missing";
}

TEST(ChildProcessTest, TheChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // What the parent ignores or blocks must not reach the child.
  struct sigaction ignore {
  }, previousInt{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &previousInt);
  sigset_t usr1, previousMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &previousMask);

  LaunchOptions options;
  options.executable = "/bin/cat";
  options.args = {"/proc/self/status"};
  ChildProcess child(options);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGINT, &previousInt, nullptr);
  ASSERT_TRUE(child.started()) << child.startError();
  ASSERT_TRUE(child.waitExit(Seconds(5)));
  const std::vector<std::string> lines = child.drainStdout();
  EXPECT_EQ(statusField(lines, "SigIgn"), "0000000000000000");
  EXPECT_EQ(statusField(lines, "SigBlk"), "0000000000000000");
}

TEST(ChildProcessTest, AFailedExecIsAFailedStartAndWritesToAnEndedChildFailQuietly) {
  // Executable but no program: exec itself fails (ENOEXEC), after the fork.
  const std::string bogus = ::testing::TempDir() + "/kavlo-not-a-program";
  std::ofstream(bogus) << "\x7f"
                       << "garbage";
  ASSERT_EQ(chmod(bogus.c_str(), 0755), 0);
  ChildProcess child;
  LaunchOptions options;
  options.executable = bogus;
  Result<void> started = child.start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, ENOEXEC);
  EXPECT_NE(started.error().message.find(bogus), std::string::npos);
  EXPECT_FALSE(child.started());
  EXPECT_FALSE(child.running());

  options.executable = "no-such-kavlo-program";
  Result<void> missing = ChildProcess().start(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no-such-kavlo-program: not found or not executable");

  // A write to a child that has ended fails; SIGPIPE would end this test program.
  ChildProcess ended(shell("exec 0<&-; exit 0"));
  ASSERT_TRUE(ended.waitExit(Seconds(5)));
  EXPECT_FALSE(ended.writeRaw(std::string(1 << 16, 'x')));
}

bool goneOrZombie(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 2, 1, "Z") == 0;
}

TEST(ChildProcessTest, AChildWithItsOwnGroupTakesWhatItStartedWithIt) {
  pid_t grandchild = 0;
  {
    LaunchOptions options = shell("sleep 60 & echo $!; wait");
    options.ownProcessGroup = true;
    options.stopGrace = Seconds(1);
    ChildProcess child(options);
    ASSERT_TRUE(child.started()) << child.startError();
    EXPECT_EQ(getpgid(child.pid()), child.pid());
    std::optional<std::string> line = child.readStdoutLine(Seconds(5));
    ASSERT_TRUE(line);
    grandchild = std::stoi(*line);
    EXPECT_TRUE(child.running());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!goneOrZombie(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(goneOrZombie(grandchild));
}

}  // namespace
}  // namespace kavlo::common
