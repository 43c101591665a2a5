/*
 * Checks the numeric test for single code points and the strict UTF-8 decoder. Numeric covers more
 * than the decimal digits, but not hexadecimal letters.
 */
#include "output/decks/unicode_numeric.h"

#include <gtest/gtest.h>

namespace kavlo::output {
namespace {

TEST(UnicodeNumericTest, NumericCodePoints) {
  for (char32_t c :
       {U'0', U'9', U'\u00b2', U'\u00bd', U'\u0663', U'\u2167', U'\u4e94', U'\U0001d7ce'}) {
    EXPECT_TRUE(isUnicodeNumeric(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'/', U':', U'a', U'F', U' ', U'\u00c0', U'\u4e01', char32_t{0x10FFFF}}) {
    EXPECT_FALSE(isUnicodeNumeric(c)) << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeNumericTest, DecodesWellFormedUtf8Only) {
  EXPECT_EQ(decodeUtf8("a\u00bd\u4e94\U0001d7ce"), std::u32string(U"a\u00bd\u4e94\U0001d7ce"));
  // Empty input is well formed, so it gives an empty string and not a missing value.
  EXPECT_EQ(decodeUtf8(""), std::u32string());
  const char* malformed[] = {"\xff",     "\xc3",         "\xe4\xb8",         "\x80",
                             "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\x41\x80"};
  // Malformed text fails as a whole, with no partial result.
  for (const char* text : malformed) {
    EXPECT_FALSE(decodeUtf8(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kavlo::output
