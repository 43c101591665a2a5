// Status texts, JSON escaping and the two line writers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "system-audio/output_text.h"

namespace kavlo::sysaudio {
namespace {

// Pins the exact text the helper writes for status codes, diagnostics and errors. FourCC packs
// four characters into a status, first character in the top byte, to build inputs for
// StatusString. The escaping rules are checked first on plain strings and then through the line
// writers, where one error line is parsed back as JSON.
constexpr int32_t FourCC(char a, char b, char c, char d) {
  // Going through unsigned char keeps a byte such as 0xC3 from being sign-extended over the bytes
  // above it.
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
                              static_cast<uint32_t>(static_cast<unsigned char>(d)));
}

// A single byte outside 32..126 turns the whole code into decimal. A leading 0x80 also sets the
// sign bit, hence the negative number for that case.
TEST(StatusString, ReadsZeroCodesAndNumbers) {
  const struct {
    int32_t status;
    const char* text;
  } cases[] = {
      {0, "noErr"},
      {FourCC('!', 'd', 'e', 'v'), "!dev"},
      {FourCC('w', 'h', 'o', '?'), "who?"},
      {FourCC(' ', ' ', ' ', ' '), "    "},  // 32 is printable
      {FourCC('~', '~', '~', '~'), "~~~~"},  // 126 is printable
      {-50, "-50"},
      {-6, "-6"},
      {1, "1"},
      {FourCC('a', 'b', 'c', 0x7F), "1633837951"},    // 127 is not printable
      {FourCC('a', 'b', 'c', 0x1F), "1633837855"},    // nor is 31
      {FourCC('a', 'b', 'c', '\xC3'), "1633838019"},  // a byte of 128 or more: decimal
      {FourCC('\x80', 'a', 'b', 'c'), "-2141101469"},
      {INT32_MIN, "-2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusString(c.status), c.text) << c.status;
}

// Order matters: with quotes handled first, a lone quote would become two backslashes and a bare
// quote, which ends a JSON string early.
TEST(JsonEscape, EscapesBackslashesThenQuotesAndNothingElse) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      // The backslash added before a quote is not doubled again.
      {"\\\"", "\\\\\\\""},
      {"line\nfeed\ttab", "line\nfeed\ttab"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

TEST(Lines, DiagnosticAndErrorLinesAreEscaped) {
  testing::CapturedStream err;
  testing::CapturedStream out;
  PrintDiagnostic("create-tap", err.file());
  PrintDiagnostic("odd\"step", err.file());
  PrintError("create-tap:who?", out.file());
  PrintError("path C:\\x \"q\"", out.file());
  EXPECT_EQ(err.text(), "step=create-tap\nstep=odd\\\"step\n");
  EXPECT_EQ(out.text(),
            "{\"type\":\"error\",\"message\":\"create-tap:who?\"}\n"
            "{\"type\":\"error\",\"message\":\"path C:\\\\x \\\"q\\\"\"}\n");
  const auto lines = out.lines();
  // Must stop the test on failure, since lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[1]).at("message"), "path C:\\x \"q\"");
  EXPECT_EQ(Key("uid"), "uid");
}

}  // namespace
}  // namespace kavlo::sysaudio
