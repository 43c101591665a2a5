// The recognition helper's command line, read once at start into a value record.
//
// Options are recognised only by exact, case-sensitive equality with a whole argument; every
// other argument is ignored. Only the first "--duration" counts, and its value is the argument
// right after it. A missing or unusable value leaves the default run length of 1800 seconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::recognition {

struct HelperOptions {
  static constexpr double kDefaultDurationSeconds = 1800;

  double durationSeconds = kDefaultDurationSeconds;  // always > 0; may be +inf
  bool statusOnly = false;                           // "--status"
  bool stopAfterFirstMatch = false;                  // "--once"

  // Scans the whole list, the program path in position 0 included.
  explicit HelperOptions(const std::vector<std::string>& arguments);

  // The first "--duration"'s value in seconds, or nothing when it is absent, last, empty, starts
  // with whitespace, is not wholly a number as strtod reads it in the POSIX locale, or is not
  // greater than 0 (NaN included).
  static std::optional<double> duration(const std::vector<std::string>& arguments);

  // The conversion step alone: the whole text as one POSIX-locale strtod number.
  static std::optional<double> parseSeconds(std::string_view text);
};

}  // namespace kavlo::recognition
