// The one way the helpers, the catalog tool and the demo read JSON text: a parse with bounds.
//
// Contract: parseBoundedJson(text) returns the single JSON value that text holds (whitespace around
// it allowed), or a discarded value (is_discarded() true, is_object() false) when text is not
// exactly one JSON value. Beyond a plain parse it refuses
//   - any raw NUL byte: never valid JSON (inside a string it must be escaped, outside one it is no
//     whitespace), and the parser library would otherwise take it for the end of the text and
//     accept what stands before it;
//   - arrays and objects nested deeper than kMaxJsonDepth: a deeper value would cost a deep
//     recursion later, when it is copied or compared, and can overflow the stack.
// It never throws, keeps no state and may be called from any thread. Time and memory are linear
// in the size of text; a refused text is refused before any value is built.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavlo::common {

// The deepest nesting accepted: the top-level array or object counts as level 1.
inline constexpr size_t kMaxJsonDepth = 512;

nlohmann::json parseBoundedJson(std::string_view text);

// Whether text nests arrays and objects at most maxDepth deep and holds no raw NUL byte. Only
// brackets outside strings count; text that is not JSON may pass (the parse refuses it).
bool isWithinJsonBounds(std::string_view text, size_t maxDepth = kMaxJsonDepth);

}  // namespace kavlo::common
