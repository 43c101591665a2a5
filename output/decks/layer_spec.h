// What a deck plays: a media file, the segment of it that is looped, and what the host declares
// about the file's frame rate and content digest. Parsed from one layer object of a "state"
// command ("layers"."A" or "layers"."B"); parsing is pure and silent: a value that does not
// qualify yields no clip description.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavlo::output {

struct LayerSpec {
  std::string path;                                // at least one character
  std::string proxySha256;                         // declared digest; "" when not given
  double sourceFrameRate = 0;                      // frames per second, 0 to 60; 0 when not given
  std::string sourceFrameRateMode = "unverified";  // "cfr" declares a constant frame rate
  double startSeconds = 0;                         // loop start, media seconds, 0 or more
  double endSeconds = 30;                          // loop end, at least startSeconds + 0.25
};

// Default length of the looped segment when the layer gives no end.
inline constexpr double kDefaultSegmentSeconds = 30;
// Shortest looped segment.
inline constexpr double kMinimumSegmentSeconds = 0.25;

// Parses a layer value; value is null when the deck's key is absent. Members are matched by exact
// name; numbers written as strings, booleans and non-finite numbers count as absent.
std::optional<LayerSpec> layerSpec(const nlohmann::json* value);

// The deck's sameness rule: equal texts, and frame rate, start and end each within 0.001.
bool isSameLayerSpec(const LayerSpec& a, const LayerSpec& b);

}  // namespace kavlo::output
