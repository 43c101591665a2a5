// The demo's command line.
//
//   kavlo-demo [--clip-a FILE] [--clip-b FILE] [--display-id N] [--fullscreen]
//              [--duration SECONDS] [--listen SECONDS] [--helpers LIST]
//              [--screenshots DIR] [--bin-dir DIR] [--keep-files] [--help] [--version]
//
// Pure parsing; main reads the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavlo::demo {

struct DemoOptions {
  std::optional<std::string> clipA;  // the user's clip for deck A; none: a generated one
  std::optional<std::string> clipB;
  std::optional<long long> displayId;
  bool fullscreen = false;
  double holdSeconds = 2.5;    // how long each still step of the show lasts
  double listenSeconds = 8.0;  // how long the recognition helper listens
  bool runOutput = true;
  bool runRecognition = true;
  bool runSystemAudio = true;
  std::optional<std::string> screenshotDir;
  std::optional<std::string> binDir;
  bool keepFiles = false;
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  std::optional<DemoOptions> options;
  std::string error;  // set when the command line is wrong
};

// Parses the arguments after the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace kavlo::demo
