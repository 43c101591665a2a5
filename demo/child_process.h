// The demo's child processes, started the way a host application starts the Kavlo helpers, with
// the project's launcher (common/process/child_process.h).
//
// Every child the demo starts gets a process group of its own (so a Ctrl-C in the terminal
// reaches only the demo, which then ends its helpers the way a host does), is sent SIGTERM by the
// kernel should the demo itself die, so no helper outlives it, and has a second to stop after
// SIGTERM when the demo lets go of it. helperLaunch() builds those options.
//
// runTool runs a short-lived tool (ffmpeg, pactl, xwd, convert) to completion with a time limit
// and returns its exit status and standard output.
//
// Called from the demo's main thread; nothing blocks longer than the timeout it is given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/process/child_process.h"

namespace kavlo::demo {

using common::ChildProcess;
using common::describe;
using common::ExitStatus;
using common::LaunchOptions;
using common::Seconds;

using Environment = std::map<std::string, std::optional<std::string>>;

// How the demo starts a child: executable (a path, or a name looked up in PATH) with args and
// env on top of the demo's own environment (an empty value removes a variable).
LaunchOptions helperLaunch(std::string executable, std::vector<std::string> args = {},
                           Environment env = {});

struct ToolResult {
  bool started = false;  // false: the tool could not be started (error holds why)
  bool timedOut = false;
  ExitStatus status;
  std::string output;       // standard output
  std::string errorOutput;  // standard error, for reporting a failure
  std::string error;
  bool ok() const { return started && !timedOut && status.exited && status.code == 0; }
};
// Runs a tool to completion with the given argument vector; stdin is closed at once.
ToolResult runTool(const std::vector<std::string>& argv, Seconds timeout,
                   const Environment& env = {});

// True when an executable of that name is found in PATH (or the path given is executable).
bool haveTool(const std::string& name);

}  // namespace kavlo::demo
