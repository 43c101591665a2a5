#include "recognition/helper_options.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kavlo::recognition {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool contains(const std::vector<std::string>& arguments, std::string_view option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

// strtod in the POSIX locale whatever the process locale is: the "C" locale object, used
// through strtod_l, so that a decimal comma locale never changes what "2.5" means.
double strtodPosix(const char* text, char** end) {
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (posix == static_cast<locale_t>(0)) return std::strtod(text, end);
  return strtod_l(text, end, posix);
}

}  // namespace

HelperOptions::HelperOptions(const std::vector<std::string>& arguments)
    : durationSeconds(duration(arguments).value_or(kDefaultDurationSeconds)),
      statusOnly(contains(arguments, "--status")),
      stopAfterFirstMatch(contains(arguments, "--once")) {}

std::optional<double> HelperOptions::duration(const std::vector<std::string>& arguments) {
  auto option = std::find(arguments.begin(), arguments.end(), "--duration");
  if (option == arguments.end() || std::next(option) == arguments.end()) return std::nullopt;
  return parseSeconds(*std::next(option));
}

std::optional<double> HelperOptions::parseSeconds(std::string_view text) {
  if (text.empty() || isSpace(text.front())) return std::nullopt;
  // An argument cannot hold a NUL byte; a view that does would stop strtod early and is refused
  // by the whole-text rule below.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = strtodPosix(copy.c_str(), &end);
  if (end == copy.c_str() || end != copy.c_str() + copy.size()) return std::nullopt;
  // Overflow gives +-HUGE_VAL with ERANGE: a huge positive text still means "practically
  // forever", which is what +HUGE_VAL (inf) stands for. Underflow gives a tiny or zero value
  // that the > 0 test below judges.
  if (std::isnan(value) || !(value > 0)) return std::nullopt;
  return value;
}

}  // namespace kavlo::recognition
