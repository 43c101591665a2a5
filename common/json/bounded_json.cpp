/*
 * Scans JSON text once, tracking only strings and bracket depth, so that refused text never
 * reaches nlohmann::json.
 */
#include "common/json/bounded_json.h"

namespace kavlo::common {

bool isWithinJsonBounds(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\0') return false;
    if (inString) {
      if (escaped) {
        // The character after a backslash is passed over whatever it is, so an escaped quote does
        // not end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // An unmatched closer must not wrap the unsigned depth below 0; the parse refuses such
        // text later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json parseBoundedJson(std::string_view text) {
  if (!isWithinJsonBounds(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace kavlo::common
