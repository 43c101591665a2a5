// Unicode helpers for the layer's declared digest: decoding UTF-8 text into code points and
// telling whether a code point is numeric in the Unicode sense (not only the ASCII digits).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavlo::output {

// True when Unicode gives the code point a numeric type (decimal digit, digit or numeric).
bool isUnicodeNumeric(char32_t codePoint);

// Decodes the code point that starts at index and moves index past it; none (index unchanged)
// when the text there is not well-formed UTF-8 or index is at the end. Allocates nothing.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t& index);

// The code points of UTF-8 text; none when the text is not well-formed UTF-8 (overlong forms,
// surrogates and values above U+10FFFF are malformed).
std::optional<std::u32string> decodeUtf8(std::string_view text);

}  // namespace kavlo::output
