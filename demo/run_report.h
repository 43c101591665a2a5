// What a demo run did: the parts it skipped and why, warnings, and the first failure. main turns
// it into the last line and the exit status (0 only without a failure).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavlo::demo {

struct RunReport {
  std::vector<std::string> skipped;
  std::vector<std::string> warnings;
  std::optional<std::string> failure;  // the first failure, one line

  void skip(std::string what) { skipped.push_back(std::move(what)); }
  void warn(std::string what) { warnings.push_back(std::move(what)); }
  void fail(std::string reason) {
    if (!failure) failure = std::move(reason);
  }
  bool failed() const { return failure.has_value(); }
};

}  // namespace kavlo::demo
