// The helper's text pieces: status codes as text, JSON string escaping, the "step=" diagnostic
// on standard error and the "error" line on standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kavlo::sysaudio {

// "noErr" for 0; the four bytes (most significant first) as text when all are printable ASCII
// (32 to 126); otherwise the signed decimal value ("-50").
std::string StatusString(int32_t status);

// Backslashes doubled, then double quotes preceded by a backslash; nothing else is changed.
std::string JsonEscape(std::string_view text);

// Writes "step=<escaped step>\n" to err and flushes it.
void PrintDiagnostic(std::string_view step, std::FILE* err = stderr);

// Writes {"type":"error","message":"<escaped message>"} and a line feed to out.
void PrintError(std::string_view message, std::FILE* out = stdout);

// A dictionary key from a NUL-terminated UTF-8 string.
std::string Key(const char* utf8);

}  // namespace kavlo::sysaudio
