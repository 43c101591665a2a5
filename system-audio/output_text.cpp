/*
 * Turns status codes and messages into the text the helper prints, escaping backslashes and quotes
 * on the way to the diagnostic and error lines.
 */
#include "system-audio/output_text.h"

namespace kavlo::sysaudio {
namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so the backslashes just written are not found and doubled
    // again.
    at += to.size();
  }
}

}  // namespace

std::string StatusString(int32_t status) {
  if (status == 0) return "noErr";
  const uint32_t bits = static_cast<uint32_t>(status);
  char code[5] = {static_cast<char>((bits >> 24) & 0xFF), static_cast<char>((bits >> 16) & 0xFF),
                  static_cast<char>((bits >> 8) & 0xFF), static_cast<char>(bits & 0xFF), 0};
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    // Bytes from 128 up turn negative here and fail the lower bound: -50 is 0xFFFFFFCE, its first
    // byte reads as -1, and the decimal form is used.
    const signed char c = static_cast<signed char>(code[i]);
    if (c < 32 || c > 126) printable = false;
  }
  if (printable) return std::string(code, 4);
  char decimal[16];
  std::snprintf(decimal, sizeof decimal, "%d", static_cast<int>(status));
  return decimal;
}

std::string JsonEscape(std::string_view text) {
  std::string copy(text);
  // Backslashes go first; the other order would double the ones added before quotes.
  ReplaceAll(copy, "\\", "\\\\");
  ReplaceAll(copy, "\"", "\\\"");
  return copy;
}

void PrintDiagnostic(std::string_view step, std::FILE* err) {
  const std::string escaped = JsonEscape(step);
  std::fprintf(err, "step=%s\n", escaped.c_str());
  std::fflush(err);
}

void PrintError(std::string_view message, std::FILE* out) {
  const std::string escaped = JsonEscape(message);
  std::fprintf(out, "{\"type\":\"error\",\"message\":\"%s\"}\n", escaped.c_str());
}

std::string Key(const char* utf8) {
  return std::string(utf8 != nullptr ? utf8 : "");
}

}  // namespace kavlo::sysaudio
