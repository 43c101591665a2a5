/*
 * Checks how a match becomes a JSON line, and when RecognitionDelegate writes a line or ends the
 * process. The MatchLine tests compare the JSON directly; the others call the delegate's callbacks
 * and read back what was flushed to memory. The delegate keeps state between calls: once a match
 * with an item has arrived, didNotFindMatch writes nothing more, while didFindMatch still writes.
 * With once set, such a match also asks for an end with status 0, which is recorded instead of
 * carried out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recognition/json_line.h"
#include "recognition/recognition_delegate.h"
#include "recognition_fakes.h"

namespace kavlo::recognition {
namespace {

using nlohmann::json;
using namespace kavlo::recognition::testing;

MatchedMediaItem fullItem() {
  MatchedMediaItem item;
  item.title = "Night Drive";
  item.subtitle = "Live";
  item.artist = "The Testers";
  item.appleMusicID = "123";
  item.shazamID = "456";
  item.webURL = "https://example.com/track?id=1";
  item.genres = {"Electronic", "Synthwave"};
  item.matchOffset = 12.5;
  item.predictedCurrentMatchOffset = 14.25;
  item.frequencySkew = 0.03f;
  item.confidence = 0.87f;
  return item;
}

// The delegate's output refers to out and ends, so they are declared first and destroyed last.
struct DelegateRun {
  MemoryOutput out;
  ProcessEnds ends;
  RecognitionDelegate delegate;
  explicit DelegateRun(bool once) : delegate(once, recordingOutput(out, ends)) {}
};

TEST(MatchLine, CarriesEveryFieldOfTheItem) {
  const json expected = {{"type", "match"},
                         {"title", "Night Drive"},
                         {"subtitle", "Live"},
                         {"artist", "The Testers"},
                         {"appleMusicID", "123"},
                         {"shazamID", "456"},
                         {"webURL", "https://example.com/track?id=1"},
                         {"genres", {"Electronic", "Synthwave"}},
                         {"matchOffsetSeconds", 12.5},
                         {"predictedOffsetSeconds", 14.25},
                         {"frequencySkew", 0.03},
                         {"confidence", 0.87}};
  // The comparison is exact, and the item holds floats: 0.03f widened to double is about
  // 0.0299999993, which is not equal to 0.03. The test therefore passes only if matchLine turns
  // frequencySkew and confidence into the short decimal value, not if it merely widens them.
  EXPECT_EQ(matchLine(fullItem()), expected);
}

TEST(MatchLine, AbsentTextsAreEmptyGenresEmptyAndConfidenceOnlyWhenSupplied) {
  MatchedMediaItem item;
  item.matchOffset = -1.5;
  const json line = matchLine(item);
  for (const char* key : {"title", "subtitle", "artist", "appleMusicID", "shazamID", "webURL"}) {
    // This has to be an ASSERT: line is const, and operator[] on a const json with a missing key
    // is undefined behaviour.
    ASSERT_TRUE(line.contains(key)) << key;
    EXPECT_EQ(line[key], "") << key;
  }
  EXPECT_EQ(line["genres"], json::array());
  EXPECT_EQ(line["matchOffsetSeconds"], -1.5);
  EXPECT_EQ(line["frequencySkew"], 0.0);
  EXPECT_FALSE(line.contains("confidence"));
  // Eleven keys: type, the six texts, genres, the two offsets and frequencySkew. A confidence key
  // would make twelve.
  EXPECT_EQ(line.size(), 11u);
}

TEST(RecognitionDelegate, ReportsTheFirstItemOnlyAndEveryLaterMatch) {
  DelegateRun run(false);
  MatchedMediaItem second = fullItem();
  second.title = "Other";
  run.delegate.didFindMatch(Match{{fullItem(), second}});
  run.delegate.didFindMatch(Match{{second}});
  const std::vector<json> lines = run.out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["title"], "Night Drive");
  EXPECT_EQ(lines[1]["title"], "Other");
  EXPECT_TRUE(run.ends.statuses.empty());
}

TEST(RecognitionDelegate, NoMatchLinesUntilTheFirstRealMatchThenSilence) {
  DelegateRun run(true);
  run.delegate.didNotFindMatch(std::nullopt);
  run.delegate.didNotFindMatch(std::string("The recognition catalog is missing"));
  run.delegate.didFindMatch(Match{});  // no items: a no-match, does not count as a match
  run.delegate.didNotFindMatch(std::nullopt);
  EXPECT_TRUE(run.ends.statuses.empty()) << "an empty match must not end the process";
  // The error key tells the callbacks apart: didNotFindMatch always carries one, empty when it was
  // given no reason, whereas a match without items gives a bare no-match line.
  EXPECT_EQ(
      run.out.lines(),
      std::vector<json>({{{"type", "no-match"}, {"error", ""}},
                         {{"type", "no-match"}, {"error", "The recognition catalog is missing"}},
                         {{"type", "no-match"}},
                         {{"type", "no-match"}, {"error", ""}}}));
}

TEST(RecognitionDelegate, AfterAMatchNoMatchesAreSilent) {
  DelegateRun run(false);
  run.delegate.didFindMatch(Match{{fullItem()}});
  run.delegate.didNotFindMatch(std::nullopt);
  run.delegate.didNotFindMatch(std::string("error"));
  run.delegate.didFindMatch(Match{});  // still written: it is the match callback
  const std::vector<json> lines = run.out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["type"], "match");
  EXPECT_EQ(lines[1], json({{"type", "no-match"}}));
}

TEST(RecognitionDelegate, OnceEndsWithStatus0RightAfterTheFlushedMatchLine) {
  DelegateRun run(true);
  run.delegate.didFindMatch(Match{{fullItem()}});
  ASSERT_EQ(run.ends.statuses, std::vector<int>({0}));
  // This is the text as it stood when the end was requested, so a line flushed only afterwards
  // would be missing from it.
  const std::string flushed = run.ends.flushedText.front();
  EXPECT_EQ(json::parse(flushed)["title"], "Night Drive");
  EXPECT_EQ(flushed.back(), '\n');
}

TEST(RecognitionDelegate, UnencodableMatchGivesTheFallbackAndOnceStillEnds) {
  DelegateRun run(true);
  MatchedMediaItem item = fullItem();
  // JSON has no form for NaN, so one bad field makes the whole match line give way to the fixed
  // fallback line.
  item.frequencySkew = std::nanf("");
  run.delegate.didFindMatch(Match{{item}});
  EXPECT_EQ(run.out.text(), std::string(JsonLine::kFallbackLine) + "\n");
  EXPECT_EQ(run.ends.statuses, std::vector<int>({0}));
  run.delegate.didNotFindMatch(std::nullopt);  // the match still counted
  EXPECT_EQ(run.out.text(), std::string(JsonLine::kFallbackLine) + "\n");
}

}  // namespace
}  // namespace kavlo::recognition
