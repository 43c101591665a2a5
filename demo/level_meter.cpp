/*
 * Turns one line of helper output into a Frame and a Frame into one line of text. parseFrame
 * accepts a line only when each member it needs is present with the right type, so renderMeter
 * gets a complete frame; renderBar copes with out-of-range values itself.
 */
#include "level_meter.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/json/bounded_json.h"

namespace kavlo::demo {
namespace {

bool readNumber(const nlohmann::json& object, const char* key, double* out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  *out = it->get<double>();
  return true;
}

std::string formatValue(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

std::optional<Frame> parseFrame(const std::string& line) {
  nlohmann::json j = common::parseBoundedJson(line);
  // The object test has to come first, because value() throws on other JSON types.
  if (!j.is_object() || j.value("type", "") != "frame") return std::nullopt;
  auto bands = j.find("bands");
  auto buffers = j.find("buffers");
  if (bands == j.end() || !bands->is_object()) return std::nullopt;
  // Negative and fractional counts are refused here, not converted.
  if (buffers == j.end() || !buffers->is_number_unsigned()) return std::nullopt;
  Frame frame;
  frame.buffers = buffers->get<uint64_t>();
  if (!readNumber(j, "energy", &frame.energy) || !readNumber(*bands, "low", &frame.low) ||
      !readNumber(*bands, "mid", &frame.mid) || !readNumber(*bands, "high", &frame.high)) {
    return std::nullopt;
  }
  return frame;
}

std::string renderBar(double value, int width) {
  if (width <= 0) return "[]";
  // Infinity is treated like NaN and draws an empty bar, not a full one; this has to happen before
  // the clamp.
  if (!std::isfinite(value)) value = 0;
  value = std::fmin(1.0, std::fmax(0.0, value));
  // Rounds to the nearest cell: 0.354 over 20 cells is 7.08, so 7 '#' and 13 dots. The clamp above
  // keeps filled within 0..width, which the unsigned conversions below rely on.
  int filled = static_cast<int>(std::lround(value * width));
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

std::string renderMeter(const Frame& frame) {
  return "energy " + renderBar(frame.energy, 20) + " " + formatValue(frame.energy, 3) + "  low " +
         renderBar(frame.low, 10) + " " + formatValue(frame.low, 2) + "  mid " +
         renderBar(frame.mid, 10) + " " + formatValue(frame.mid, 2) + "  high " +
         renderBar(frame.high, 10) + " " + formatValue(frame.high, 2);
}

}  // namespace kavlo::demo
