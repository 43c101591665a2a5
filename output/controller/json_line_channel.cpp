#include "output/controller/json_line_channel.h"

#include <cmath>

#include "common/json/bounded_json.h"

namespace kavlo::output {
namespace {

// JSON has no form for NaN or the infinities; the serialiser would write them as null.
bool hasOnlyFiniteNumbers(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& member : value) {
        if (!hasOnlyFiniteNumbers(member)) return false;
      }
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<std::string> encodeEventLine(const nlohmann::json& event) {
  if (!event.is_object() || !hasOnlyFiniteNumbers(event)) return std::nullopt;
  std::string text;
  try {
    // Strict: text that is not valid UTF-8 fails instead of being altered.
    text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  text.push_back('\n');
  return text;
}

std::optional<nlohmann::json> parseCommandLine(std::string_view line) {
  nlohmann::json value = common::parseBoundedJson(line);
  if (!value.is_object()) return std::nullopt;
  return value;
}

void JsonLineChannel::emit(const nlohmann::json& event) {
  std::optional<std::string> line = encodeEventLine(event);
  if (!line) return;
  std::lock_guard<std::mutex> lock(writeMutex_);
  output_->writeAll(*line);
}

}  // namespace kavlo::output
