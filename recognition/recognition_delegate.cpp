/*
 * Turns the recogniser's results into JSON lines on the output stream. The first match with an
 * item sets a flag that silences later didNotFindMatch calls, while further matches are still
 * written. In stop-after-first-match mode the match callback itself asks for the process to end,
 * once its line is out.
 */
#include "recognition/recognition_delegate.h"

#include <charconv>
#include <cstdlib>

#include "recognition/json_line.h"

namespace kavlo::recognition {
namespace {

// A 32-bit float as the double with the same shortest decimal text, so that 0.87f is written
// as 0.87 rather than 0.8700000047683716. Non-finite values pass through (and make the line
// unencodable, as they should).
double widenFloat(float value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return value;
  // from_chars leaves its target unchanged on failure, so the plain widening remains as the
  // fallback.
  double wide = value;
  std::from_chars(text, end, wide);
  return wide;
}

}  // namespace

void HelperOutput::endProcessNow(int status) {
  // std::_Exit runs no destructors or atexit handlers and need not flush stdio, so buffered lines
  // could be lost without this.
  std::fflush(stdout);
  std::_Exit(status);
}

nlohmann::json matchLine(const MatchedMediaItem& item) {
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
      {"frequencySkew", widenFloat(item.frequencySkew)},
  };
  // Absent texts become empty strings, but an absent confidence leaves its key out, because 0 is a
  // valid confidence.
  if (item.confidence) line["confidence"] = widenFloat(*item.confidence);
  return line;
}

nlohmann::json noMatchLine(const std::optional<std::string>& error) {
  nlohmann::json line = {{"type", "no-match"}};
  if (error) line["error"] = *error;
  return line;
}

RecognitionDelegate::RecognitionDelegate(bool stopAfterFirstMatch, HelperOutput output)
    : stopAfterFirstMatch_(stopAfterFirstMatch), output_(output) {}

void RecognitionDelegate::didFindMatch(const Match& match) {
  if (match.mediaItems.empty()) {
    JsonLine::emit(output_.stream, noMatchLine(std::nullopt));
    return;
  }
  didMatch_.store(true);
  JsonLine::emit(output_.stream, matchLine(match.mediaItems.front()));
  if (stopAfterFirstMatch_) output_.endProcess(0);
}

void RecognitionDelegate::didNotFindMatch(const std::optional<std::string>& errorDescription) {
  if (didMatch_.load()) return;
  // The error key is present here even without a reason, as an empty string; a match without items
  // leaves it out.
  JsonLine::emit(output_.stream, noMatchLine(errorDescription.value_or("")));
}

}  // namespace kavlo::recognition
