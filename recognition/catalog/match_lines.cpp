/*
 * Turns a match or no-match result into a line of JSON text by building the JSON object and
 * encoding it, with a fixed fallback line for when encoding gives nothing.
 */
#include "recognition/catalog/match_lines.h"

#include "recognition/json_line.h"
#include "recognition/recognition_delegate.h"

namespace kavlo::recognition {
namespace {

std::string text(const nlohmann::json& line) {
  return JsonLine::encode(line).value_or(JsonLine::kFallbackLine);
}

}  // namespace

std::string matchLineText(const Match& match) {
  if (match.mediaItems.empty()) return text(noMatchLine(std::nullopt));
  return text(matchLine(match.mediaItems.front()));
}

std::string noMatchLineText(const std::optional<std::string>& error) {
  return text(noMatchLine(error.value_or("")));
}

}  // namespace kavlo::recognition
