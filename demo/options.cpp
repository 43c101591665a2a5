/*
 * Turns the argument list into either one options value or one error message, and holds the help
 * text. The parse loop walks the arguments once from left to right, takes the following argument
 * along when an option needs a value, and hands numbers and the helper list to small checkers that
 * report bad text through their return value. The first bad argument ends the parse and the partly
 * filled options are dropped, so the caller gets complete options or a message. An option given
 * twice keeps its last value.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace kavlo::demo {
namespace {

// Accepts the text only when strtod consumes all of it: for "2.5s" end stops at the s and the
// result is nothing. errno is cleared first because strtod sets it on overflow but does not reset
// it on success. The finite test must stay, since a NaN compares false with both limits and would
// otherwise pass. The limits themselves are allowed values.
std::optional<double> parseSeconds(const std::string& text, double low, double high) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<long long> parseInteger(const std::string& text) {
  // Without this test empty text would pass as 0, because strtoll then leaves end on the
  // terminating zero.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// "output,recognition,system-audio" (any subset, any order).
bool parseHelpers(const std::string& list, DemoOptions& options) {
  // The list replaces the default of all three, so the flags are cleared before the first name is
  // read; "output" alone leaves the other two off.
  options.runOutput = options.runRecognition = options.runSystemAudio = false;
  std::stringstream items(list);
  std::string item;
  bool any = false;
  while (std::getline(items, item, ',')) {
    if (item == "output") {
      options.runOutput = true;
    } else if (item == "recognition") {
      options.runRecognition = true;
    } else if (item == "system-audio") {
      options.runSystemAudio = true;
    } else {
      // An empty item, as in "output,,recognition", ends here as well. The flags may be half set
      // by then, which is harmless because parseOptions discards the options on failure.
      return false;
    }
    any = true;
  }
  // Stays false for an empty list, where the loop body does not run.
  return any;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  DemoOptions options;
  auto fail = [](std::string message) { return ParsedOptions{std::nullopt, std::move(message)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool takesValue = arg == "--clip-a" || arg == "--clip-b" || arg == "--display-id" ||
                      arg == "--duration" || arg == "--listen" || arg == "--helpers" ||
                      arg == "--screenshots" || arg == "--bin-dir";
    if (takesValue && i + 1 >= args.size()) return fail(arg + " needs a value");
    // arg refers to the option's own element, so it still names the option after ++i has moved on
    // to the value. The value is taken whatever it looks like: "--clip-a --fullscreen" makes
    // "--fullscreen" the file name.
    const std::string value = takesValue ? args[++i] : "";
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on from here, so a bad argument later in the line still gives an error
      // instead of the help flag.
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--clip-a" || arg == "--clip-b") {
      if (value.empty()) return fail(arg + " needs a file");
      (arg == "--clip-a" ? options.clipA : options.clipB) = value;
    } else if (arg == "--display-id") {
      options.displayId = parseInteger(value);
      if (!options.displayId) return fail("--display-id needs a whole number, not '" + value + "'");
    } else if (arg == "--fullscreen") {
      options.fullscreen = true;
    } else if (arg == "--duration") {
      auto seconds = parseSeconds(value, 0.5, 60);
      if (!seconds) return fail("--duration needs seconds between 0.5 and 60, not '" + value + "'");
      options.holdSeconds = *seconds;
    } else if (arg == "--listen") {
      auto seconds = parseSeconds(value, 1, 600);
      if (!seconds) return fail("--listen needs seconds between 1 and 600, not '" + value + "'");
      options.listenSeconds = *seconds;
    } else if (arg == "--helpers") {
      if (!parseHelpers(value, options)) {
        return fail("--helpers takes a comma-separated list of output, recognition, system-audio");
      }
    } else if (arg == "--screenshots") {
      if (value.empty()) return fail("--screenshots needs a folder");
      options.screenshotDir = value;
    } else if (arg == "--bin-dir") {
      if (value.empty()) return fail("--bin-dir needs a folder");
      options.binDir = value;
    } else if (arg == "--keep-files") {
      options.keepFiles = true;
    } else {
      return fail("unknown option '" + arg + "' (see --help)");
    }
  }
  return ParsedOptions{options, ""};
}

// The ranges and defaults in this text are written by hand; change them together with the
// parseSeconds limits in parseOptions and the initial values in DemoOptions.
std::string usageText() {
  return R"(Usage: kavlo-demo [OPTIONS]

Shows the three Kavlo helpers at work: a short video show in the output window (deck A, an eased
crossfade to deck B, a blackout, a crossfade back), a live level meter of what the machine plays,
and a music recognition run against a tiny catalog made from the demo's own tune.

Options:
  --clip-a FILE        play FILE on deck A instead of the generated clip
  --clip-b FILE        play FILE on deck B instead of the generated clip
  --display-id N       open the output window on display N (see the output helper's ready line)
  --fullscreen         cover the whole display
  --duration SECONDS   how long each still step of the show lasts (0.5 to 60; default 2.5)
  --listen SECONDS     how long the recognition helper listens (1 to 600; default 8)
  --helpers LIST       which helpers to run, comma-separated: output,system-audio,recognition
                       (default: all three)
  --screenshots DIR    save PNG screenshots of the show in DIR (by default only under a private
                       X server, KAVLO_DEMO_PRIVATE_DISPLAY=1, into a new folder under $TMPDIR)
  --bin-dir DIR        take the helpers from DIR only (default: next to kavlo-demo, else the
                       installed helpers' folder, else PATH)
  --keep-files         keep the generated clips, tune and catalog
  -h, --help           print this text and exit
  --version            print the program's name and version and exit

Example:
  kavlo-demo --helpers output,system-audio --duration 5

Exit status:
  0  the show completed and every helper behaved (or: what could run behaved, the rest skipped)
  1  a helper misbehaved, a step failed or the run was interrupted (the last line says why)
  2  a wrong command line
)";
}

}  // namespace kavlo::demo
