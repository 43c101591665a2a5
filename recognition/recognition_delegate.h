// RecognitionDelegate turns the recogniser's results into the helper's match and no-match lines.
//
// The recogniser calls it on its own worker thread. A match writes one "match" line from the
// first media item; the first one sets didMatch, after which the recogniser's non-matches are
// silent. With stopAfterFirstMatch the process ends with status 0 right after that first match
// line, from inside the callback, without stopping capture and without running destructors that
// other threads may still be using.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "recognition/platform/streaming_session.h"

namespace kavlo::recognition {

// Where the helper's lines go and how it ends the process from a callback.
struct HelperOutput {
  std::FILE* stream = stdout;
  // Ends the process at once with the status (the real one runs no destructors and no atexit
  // handlers; standard output has been flushed line by line already).
  std::function<void(int status)> endProcess = &endProcessNow;

  static void endProcessNow(int status);
};

// The "match" line for one media item: absent texts as "", "confidence" only when supplied.
nlohmann::json matchLine(const MatchedMediaItem& item);
// The "no-match" line; with an error description (possibly "") it carries "error".
nlohmann::json noMatchLine(const std::optional<std::string>& error);

class RecognitionDelegate final : public SessionDelegate {
 public:
  explicit RecognitionDelegate(bool stopAfterFirstMatch, HelperOutput output = {});

  // Recogniser's worker thread.
  void didFindMatch(const Match& match) override;
  void didNotFindMatch(const std::optional<std::string>& errorDescription) override;

 private:
  const bool stopAfterFirstMatch_;
  std::atomic<bool> didMatch_{false};  // set before the first match line; never reset
  const HelperOutput output_;
};

}  // namespace kavlo::recognition
