// kavlo-native-output-helper started with a standard descriptor closed, and losing its X server:
// it neither writes into nor reads from its X connection by mistake, and a display server that
// goes away ends it through its termination, silently. Needs DISPLAY (the private Xvfb of
// scripts/with-test-servers.sh); the lost-server case starts and kills an Xvfb of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>

#include "child_process.h"
#include "test_env.h"

namespace kavlo::output::sdl {
namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::runCommand;
using kavlo::testing::Seconds;
using nlohmann::json;

const std::string kHelper = std::string(KAVLO_BIN_DIR) + "/kavlo-native-output-helper";

// The helper started through sh, which closes the descriptors named by redirect ("<&-", ">&-")
// before it becomes the helper.
std::unique_ptr<ChildProcess> startHelperWith(const std::string& redirect,
                                              const std::string& display) {
  LaunchOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", "exec \"$0\" " + redirect, kHelper};
  options.env["DISPLAY"] = display;
  options.env["KAVLO_DISABLE_OUTPUT_CLOSE_SHORTCUTS"] = std::nullopt;
  return std::make_unique<ChildProcess>(options);
}

bool isEvent(const std::optional<std::string>& line, const char* name) {
  if (!line) return false;
  const json event = json::parse(*line, nullptr, false);
  return event.is_object() && event.value("event", "") == name;
}

bool exitedCleanly(ChildProcess& process, double seconds) {
  const auto status = process.waitExit(Seconds(seconds));
  return status && status->exited && status->code == 0;
}

class HelperLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = kavlo::testing::envOr("DISPLAY");
    ASSERT_FALSE(display_.empty()) << "DISPLAY must name the test X server";
  }
  std::string display_;
};

TEST_F(HelperLifecycleTest, WithStandardOutputClosedItStillReadsAndClosesOnCommand) {
  // Standard output closed: the X connection used to take descriptor 1, "ready" went into the X
  // stream and the helper hung waiting for the server's answer.
  auto process = startHelperWith(">&-", display_);
  ASSERT_TRUE(process->started());
  ASSERT_TRUE(process->writeLine(R"({"type":"raise","requestId":1})"));
  ASSERT_TRUE(process->writeLine(R"({"type":"close"})"));
  EXPECT_TRUE(exitedCleanly(*process, 20)) << "the helper did not end on \"close\"";
  EXPECT_TRUE(process->drainStderr().empty());
}

TEST_F(HelperLifecycleTest, WithStandardInputClosedItStaysUpAndEndsOnEscape) {
  // Standard input closed: the command reader used to read the X connection's traffic, and the
  // main thread froze waiting for replies the reader had taken.
  auto process = startHelperWith("<&-", display_);
  ASSERT_TRUE(process->started());
  ASSERT_TRUE(isEvent(process->readStdoutLine(Seconds(15)), "ready"));
  // Still running a second later (its input ended at once, which ends only the reader) ...
  EXPECT_FALSE(process->waitExit(Seconds(1)));
  // ... and still handling its window: Escape closes it.
  const std::string pid = std::to_string(process->pid());
  runCommand("DISPLAY=" + display_ + " timeout 10 xdotool search --sync --onlyvisible --pid " +
             pid + " --name '^Kavlo Native Output$' key --window %1 Escape 2>/dev/null");
  EXPECT_TRUE(isEvent(process->readStdoutLine(Seconds(10)), "close-request"));
  EXPECT_TRUE(exitedCleanly(*process, 10));
  EXPECT_TRUE(process->drainStderr().empty());
}

// An Xvfb of this test's own, which the test can kill.
class PrivateXvfb {
 public:
  PrivateXvfb() : dir_(kavlo::testing::makeTempDir("kavlo-lost-x")) {
    const auto result =
        runCommand(kavlo::testing::sourcePath("scripts/xvfb-start.sh") + " " + dir_ + " 1280x720");
    if (result.status == 0 && !result.output.empty() && result.output[0] == ':') {
      display_ = result.output.substr(0, result.output.find('\n'));
    }
  }
  ~PrivateXvfb() { runCommand(kavlo::testing::sourcePath("scripts/xvfb-stop.sh") + " " + dir_); }
  const std::string& display() const { return display_; }
  void kill() {
    std::ifstream pidFile(dir_ + "/xvfb.pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

 private:
  std::string dir_;
  std::string display_;
};

TEST_F(HelperLifecycleTest, ALostDisplayServerEndsItSilently) {
  PrivateXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "no private Xvfb";
  LaunchOptions options;
  options.executable = kHelper;
  options.env["DISPLAY"] = xvfb.display();
  ChildProcess process(options);
  ASSERT_TRUE(isEvent(process.readStdoutLine(Seconds(15)), "ready"));
  // Up and answering commands when the server goes.
  ASSERT_TRUE(process.writeLine(R"({"type":"raise","requestId":"before"})"));
  ASSERT_TRUE(isEvent(process.readStdoutLine(Seconds(10)), "raise-rejected"));

  xvfb.kill();
  const auto status = process.waitExit(Seconds(10));
  ASSERT_TRUE(status) << "the helper outlived its display server";
  EXPECT_TRUE(status->exited && status->code == 0)
      << "exited " << status->exited << " code " << status->code << " signal " << status->signal;
  EXPECT_EQ(process.drainStderr(), std::vector<std::string>{}) << "standard error is never written";
  EXPECT_EQ(process.drainStdout(), std::vector<std::string>{}) << "termination writes no event";
}

}  // namespace
}  // namespace kavlo::output::sdl
