/*
 * Pins down how the helper's command line becomes a duration and two flags. A table of argument
 * lists runs through one parameterised test, which builds the options and compares all three
 * results. Separate tests cover the scan of position 0 and number parsing under a decimal-comma
 * locale. That last test changes process-wide state, the locale and an environment variable, and
 * has to undo it before any check can end the test early.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "recognition/helper_options.h"

namespace kavlo::recognition {
namespace {

// Taken from the class itself, so the table follows a change of the default.
constexpr double kDefault = HelperOptions::kDefaultDurationSeconds;
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of the table: the arguments and the three results expected of them. `name` becomes part
// of the test's name, so it must be unique and hold only letters, digits and underscores.
struct OptionCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program path
  double durationSeconds;
  bool statusOnly;
  bool stopAfterFirstMatch;
};

class HelperOptionsTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(HelperOptionsTable, ParsesTheWholeArgumentList) {
  const OptionCase& c = GetParam();
  // A path stands in front because the scan starts at position 0; the row's arguments follow from
  // position 1.
  std::vector<std::string> arguments{"/usr/bin/kavlo-shazamkit-helper"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const HelperOptions options(arguments);
  // Exact comparison is intended: infinity equals itself, and a NaN that slipped through would
  // fail in every row.
  EXPECT_EQ(options.durationSeconds, c.durationSeconds);
  EXPECT_EQ(options.statusOnly, c.statusOnly);
  EXPECT_EQ(options.stopAfterFirstMatch, c.stopAfterFirstMatch);
  // Holds for every row, whatever the input: zero, negative and NaN durations must have fallen
  // back to the default.
  EXPECT_GT(options.durationSeconds, 0);
}

// A value counts only if the whole text is a positive number, so "5s" and " 5" give the default,
// although plain strtod would read 5 from both. Overflow to infinity is accepted, while underflow
// to zero is not. The first --duration decides even when its value is bad: "x" followed by a
// second option with 7 still gives the default. A word taken as a bad duration is still seen as a
// flag, as in "--duration --status".
INSTANTIATE_TEST_SUITE_P(
    Cases, HelperOptionsTable,
    ::testing::Values(
        OptionCase{"none", {}, kDefault, false, false},
        OptionCase{"fraction", {"--duration", "2.5"}, 2.5, false, false},
        OptionCase{"exponent", {"--duration", "1e1"}, 10, false, false},
        OptionCase{"hex", {"--duration", "0x10"}, 16, false, false},
        OptionCase{"explicitPlus", {"--duration", "+3"}, 3, false, false},
        OptionCase{"zero", {"--duration", "0"}, kDefault, false, false},
        OptionCase{"negativeZero", {"--duration", "-0"}, kDefault, false, false},
        OptionCase{"negative", {"--duration", "-5"}, kDefault, false, false},
        OptionCase{"letters", {"--duration", "abc"}, kDefault, false, false},
        OptionCase{"numberThenLetters", {"--duration", "5s"}, kDefault, false, false},
        OptionCase{"nan", {"--duration", "nan"}, kDefault, false, false},
        OptionCase{"nanPayload", {"--duration", "nan(1)"}, kDefault, false, false},
        OptionCase{"empty", {"--duration", ""}, kDefault, false, false},
        OptionCase{"leadingSpace", {"--duration", " 5"}, kDefault, false, false},
        OptionCase{"leadingTab", {"--duration", "\t5"}, kDefault, false, false},
        OptionCase{"leadingNewline", {"--duration", "\n5"}, kDefault, false, false},
        OptionCase{"trailingSpace", {"--duration", "5 "}, kDefault, false, false},
        OptionCase{"decimalComma", {"--duration", "2,5"}, kDefault, false, false},
        OptionCase{"lastArgument", {"--duration"}, kDefault, false, false},
        OptionCase{
            "onlyFirstCounts", {"--duration", "x", "--duration", "7"}, kDefault, false, false},
        OptionCase{"firstGoodSecondBad", {"--duration", "4", "--duration", "x"}, 4, false, false},
        OptionCase{"statusAfterDuration", {"--duration", "--status"}, kDefault, true, false},
        OptionCase{"inf", {"--duration", "inf"}, kInf, false, false},
        OptionCase{"infinity", {"--duration", "INFINITY"}, kInf, false, false},
        OptionCase{"minusInf", {"--duration", "-inf"}, kDefault, false, false},
        OptionCase{"huge", {"--duration", "1e300"}, 1e300, false, false},
        OptionCase{"overflowsToInf", {"--duration", "1e999"}, kInf, false, false},
        OptionCase{"tiny", {"--duration", "1e-9"}, 1e-9, false, false},
        OptionCase{"underflowsToZero", {"--duration", "1e-999"}, kDefault, false, false},
        OptionCase{"joinedWithEquals", {"--duration=3"}, kDefault, false, false},
        OptionCase{
            "caseMatters", {"--Status", "--ONCE", "--Duration", "3"}, kDefault, false, false},
        OptionCase{"everything",
                   {"junk", "--once", "--duration", "9", "--status", "--once"},
                   9,
                   true,
                   true},
        OptionCase{"onceOnly", {"--once"}, kDefault, false, true}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(HelperOptions, ProgramPathTakesPartInTheScan) {
  // Position 0 is scanned like any other argument.
  EXPECT_TRUE(HelperOptions({"--status"}).statusOnly);
  // The option itself may sit at position 0, with its value at position 1.
  EXPECT_EQ(HelperOptions({"--duration", "3"}).durationSeconds, 3);
}

// Switches LC_NUMERIC to a decimal-comma locale, compiling one into a temporary folder with
// localedef when none is installed (into `folder`, which the caller removes); false when
// neither works.
bool useDecimalCommaLocale(std::string& folderMade) {
  // On success the locale stays switched for the whole process; the caller has to set it back.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return true;
  char folder[] = "/tmp/kavlo-locale-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  // Handed over before localedef runs, so the caller can remove the folder even if a later step
  // fails.
  folderMade = folder;
  const std::string command =
      std::string("localedef -i de_DE -f UTF-8 ") + folder + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // glibc's setlocale looks in LOCPATH, so it must be set before the second attempt.
  setenv("LOCPATH", folder, 1);
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

TEST(HelperOptions, NumbersReadTheSameInADecimalCommaLocale) {
  std::string folder;
  const bool available = useDecimalCommaLocale(folder);
  // An empty name means an installed locale was used or no folder could be made, so there is
  // nothing to undo.
  auto removeFolder = [&folder] {
    if (folder.empty()) return;
    unsetenv("LOCPATH");
    (void)std::system(("rm -rf '" + folder + "'").c_str());
  };
  // Cleanup comes first because GTEST_SKIP returns from the test.
  if (!available) {
    removeFolder();
    GTEST_SKIP() << "no decimal-comma locale available";
  }
  // With a decimal comma this reads 2.5; in the C locale strtod would stop at the comma and return
  // 2.
  const double plainStrtod = std::strtod("2,5", nullptr);  // the locale really is in effect
  const double seconds = HelperOptions({"p", "--duration", "2.5"}).durationSeconds;
  const auto comma = HelperOptions::parseSeconds("2,5");
  // All values are gathered by now. Restoring before the checks matters because a failing ASSERT
  // returns at once and would leave later tests in the comma locale.
  std::setlocale(LC_NUMERIC, "C");
  removeFolder();
  ASSERT_EQ(plainStrtod, 2.5);
  EXPECT_EQ(seconds, 2.5);
  EXPECT_FALSE(comma.has_value());
}

}  // namespace
}  // namespace kavlo::recognition
