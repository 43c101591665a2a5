#include "recognition/catalog/match_lines.h"

#include <nlohmann/json.hpp>

namespace kavlo::recognition {
namespace {

std::string dump(const nlohmann::json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string matchLine(const Match& match) {
  if (match.mediaItems.empty()) return dump({{"type", "no-match"}});
  const MatchedMediaItem& item = match.mediaItems.front();
  nlohmann::json line = {
      {"type", "match"},
      {"title", item.title.value_or("")},
      {"subtitle", item.subtitle.value_or("")},
      {"artist", item.artist.value_or("")},
      {"appleMusicID", item.appleMusicID.value_or("")},
      {"shazamID", item.shazamID.value_or("")},
      {"webURL", item.webURL.value_or("")},
      {"genres", item.genres},
      {"matchOffsetSeconds", item.matchOffset},
      {"predictedOffsetSeconds", item.predictedCurrentMatchOffset},
      {"frequencySkew", item.frequencySkew},
  };
  if (item.confidence) line["confidence"] = *item.confidence;
  return dump(line);
}

std::string noMatchLine(const std::optional<std::string>& error) {
  return dump({{"type", "no-match"}, {"error", error.value_or("")}});
}

}  // namespace kavlo::recognition
