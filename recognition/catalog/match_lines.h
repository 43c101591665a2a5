// The "match" and "no-match" JSON lines, as the recognition helper writes them, built from the
// session's results. The catalog tool's match command prints them so that the recogniser can be
// judged offline on exactly the helper's output.
#pragma once

#include <optional>
#include <string>

#include "recognition/platform/streaming_session.h"

namespace kavlo::recognition {

// The match line of the match's first item; a match without items gives the bare no-match line.
std::string matchLine(const Match& match);
// The no-match line with "error" (the error text, or "" without one).
std::string noMatchLine(const std::optional<std::string>& error);

}  // namespace kavlo::recognition
