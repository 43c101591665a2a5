// JsonLine writes the recognition helper's output: one JSON object a line on standard output.
//
// Every line the helper prints goes through emit. An object that JSON cannot carry (a NaN or
// infinite number, text that is not UTF-8, anything but an object at the top) is replaced by the
// fallback line. Each line is written whole and flushed while the stream's lock is held, so lines
// from the main thread and the recogniser's thread never interleave and each reaches the host at
// once.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavlo::recognition {

struct JsonLine {
  JsonLine() = delete;

  // Exactly 47 characters; the line feed is added when it is written.
  static constexpr const char* kFallbackLine = R"({"type":"error","message":"json_encode_failed"})";

  // Writes the object as one line to standard output. Any thread; blocks only while another
  // thread is writing a line. Never fails: an object that cannot be encoded becomes the fallback
  // line and the caller carries on.
  static void emit(const nlohmann::json& object);
  // The same, to the given stream (tests write to a memory stream).
  static void emit(std::FILE* stream, const nlohmann::json& object);

  // The compact one-line text of the object, or nothing when it cannot be encoded.
  static std::optional<std::string> encode(const nlohmann::json& object);
};

}  // namespace kavlo::recognition
