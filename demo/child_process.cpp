/*
 * Builds the launch options for the demo's children and runs short tools with them. runTool
 * gathers stdout until the pipe ends, the tool has exited and gone quiet, or time is up; only then
 * does it settle the exit status and collect stderr.
 */
#include "child_process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace kavlo::demo {

LaunchOptions helperLaunch(std::string executable, std::vector<std::string> args, Environment env) {
  LaunchOptions options;
  options.executable = std::move(executable);
  options.args = std::move(args);
  options.env = std::move(env);
  // runTool depends on this: the child's pid is also its group id, so kill(-pid) reaches its
  // leftover children and not the demo.
  options.ownProcessGroup = true;
  options.endWithParent = true;
  options.stopGrace = Seconds(1);
  return options;
}

ToolResult runTool(const std::vector<std::string>& argv, Seconds timeout, const Environment& env) {
  ToolResult result;
  if (argv.empty()) {
    result.error = "no command";
    return result;
  }
  ChildProcess process;
  Result<void> started = process.start(helperLaunch(argv[0], {argv.begin() + 1, argv.end()}, env));
  if (!started) {
    result.error = started.error().message;
    return result;
  }
  process.closeStdin();
  result.started = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Clamped at zero, so a passed deadline turns later waits into plain polls.
  auto remaining = [&] {
    return std::max(Seconds(0), Seconds(deadline - std::chrono::steady_clock::now()));
  };
  bool exited = false;
  while (!process.stdoutExhausted() && remaining() > Seconds(0)) {
    std::optional<std::string> line = process.readStdoutLine(std::min(remaining(), Seconds(0.1)));
    if (line) {
      result.output += *line + "\n";
    } else if (exited) {
      break;  // the tool ended and its output has stopped (a leftover child may hold the pipe)
    } else {
      // Exit is polled only after a read brought no line, and the loop then reads once more, so
      // output written just before the exit is kept.
      exited = process.waitExit(Seconds(0)).has_value();
    }
  }
  // With no time left this still accepts a tool that has already ended, instead of reporting a
  // timeout.
  if (auto status = process.waitExit(remaining())) {
    result.status = *status;
    // A finished tool may have left children holding its pipes; they are no longer wanted.
    kill(-process.pid(), SIGKILL);
  } else {
    result.timedOut = true;
    result.status = process.terminate(Seconds(1));
  }
  while (auto line = process.readStderrLine(Seconds(0.2))) {
    result.errorOutput += *line + "\n";
  }
  return result;
}

bool haveTool(const std::string& name) {
  std::string path = common::findExecutable(name);
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

}  // namespace kavlo::demo
