/*
 * Turns a layer from a JSON command into a LayerSpec with bounded values, and compares two such
 * specs. Only a missing or empty path makes layerSpec return none; other members that are absent
 * or of the wrong type get defaults through numberMember and stringMember. Later code can
 * therefore rely on a start of at least 0, an end after the start and a rate from 0 to 60.
 */
#include "output/decks/layer_spec.h"

#include <algorithm>
#include <cmath>

namespace kavlo::output {
namespace {

constexpr double kMaximumFrameRate = 60;
constexpr double kSamenessTolerance = 0.001;

std::optional<double> numberMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  // Text such as "25" is not converted; it counts as absent, and so does a number that is not
  // finite.
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<LayerSpec> layerSpec(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  std::optional<std::string> path = stringMember(*value, "path");
  if (!path || path->empty()) return std::nullopt;

  LayerSpec clip;
  clip.path = std::move(*path);
  clip.startSeconds = std::max(0.0, numberMember(*value, "startSeconds").value_or(0));
  // The default end is counted from the start already raised to 0, so the order of these steps
  // matters.
  clip.endSeconds =
      numberMember(*value, "endSeconds").value_or(clip.startSeconds + kDefaultSegmentSeconds);
  // Repairs an end before or too close to the start: start 5 with end 3 becomes 5 +
  // kMinimumSegmentSeconds.
  clip.endSeconds = std::max(clip.endSeconds, clip.startSeconds + kMinimumSegmentSeconds);
  clip.proxySha256 = stringMember(*value, "proxySha256").value_or("");
  double rate = numberMember(*value, "sourceFrameRate").value_or(0);
  // A rate of -1 becomes 0, which hasVerifiedCfrContract refuses, as it does the default mode
  // "unverified".
  clip.sourceFrameRate = std::max(0.0, std::min(rate, kMaximumFrameRate));
  clip.sourceFrameRateMode = stringMember(*value, "sourceFrameRateMode").value_or("unverified");
  return clip;
}

bool isSameLayerSpec(const LayerSpec& a, const LayerSpec& b) {
  // Absorbs small numeric differences between commands. The relation does not chain: 1.0 matches
  // 1.0006 and that matches 1.0012, but 1.0 does not match 1.0012.
  auto near = [](double x, double y) { return std::fabs(x - y) < kSamenessTolerance; };
  return a.path == b.path && a.proxySha256 == b.proxySha256 &&
         a.sourceFrameRateMode == b.sourceFrameRateMode &&
         near(a.sourceFrameRate, b.sourceFrameRate) && near(a.startSeconds, b.startSeconds) &&
         near(a.endSeconds, b.endSeconds);
}

}  // namespace kavlo::output
