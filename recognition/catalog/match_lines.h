// The "match" and "no-match" JSON lines exactly as the recognition helper writes them, as text,
// built from the session's results. The catalog tool's match command prints them so that the
// recogniser can be judged offline on exactly the helper's output.
#pragma once

#include <optional>
#include <string>

#include "recognition/platform/streaming_session.h"

namespace kavlo::recognition {

// The match line of the match's first item; a match without items gives the bare no-match line.
std::string matchLineText(const Match& match);
// The no-match line with "error" (the error text, or "" without one).
std::string noMatchLineText(const std::optional<std::string>& error);

}  // namespace kavlo::recognition
