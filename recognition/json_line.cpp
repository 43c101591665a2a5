#include "recognition/json_line.h"

#include <cmath>

namespace kavlo::recognition {
namespace {

// NaN and the infinities have no JSON form (the library would quietly print null).
bool hasOnlyFiniteNumbers(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!hasOnlyFiniteNumbers(element)) return false;
    }
  }
  return true;
}

void writeLine(std::FILE* stream, const std::string& text) {
  flockfile(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

std::optional<std::string> JsonLine::encode(const nlohmann::json& object) {
  if (!object.is_object() || !hasOnlyFiniteNumbers(object)) return std::nullopt;
  try {
    // Strict UTF-8 handling: text that is not UTF-8 is an encoding failure, not a silent repair.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void JsonLine::emit(const nlohmann::json& object) {
  emit(stdout, object);
}

void JsonLine::emit(std::FILE* stream, const nlohmann::json& object) {
  const std::optional<std::string> text = encode(object);
  writeLine(stream, text ? *text : std::string(kFallbackLine));
}

}  // namespace kavlo::recognition
