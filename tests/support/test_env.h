// Shared pieces for end-to-end tests: paths of the built executables, the private servers that
// scripts/test.sh starts (DISPLAY, PULSE_SERVER), temporary folders, shell commands and
// screenshots of the X server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kavlo::testing {

// Path of a built executable in build/bin.
std::string binPath(const std::string& name);
// Path inside the source tree.
std::string sourcePath(const std::string& relative);
// The variable's value, or "" when unset.
std::string envOr(const char* name, const std::string& fallback = "");

struct CommandResult {
  int status = -1;     // exit status, or -1 when the shell could not run it
  std::string output;  // stdout (stderr is left to the terminal unless the command redirects it)
};
// Runs a shell command and collects its stdout.
CommandResult runCommand(const std::string& shellCommand);

struct Rgb {
  int r = 0, g = 0, b = 0;
};
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row-major, 3 bytes a pixel
  Rgb at(int x, int y) const;
};
// Captures the whole root window of the X display given (":N"), or of $DISPLAY when empty.
std::optional<Screenshot> captureScreen(const std::string& display = "");
// Saves a capture as a PNG (for looking at a failure).
bool savePng(const Screenshot& shot, const std::string& path);

}  // namespace kavlo::testing
