/*
 * Holds JsonLine::emit to one whole line of output a call, whatever object it is given and however
 * many threads call it. The tests emit into a MemoryOutput's stream, then compare the collected
 * text or parse it back. An object that cannot be encoded has to come out as a fixed error line,
 * with the stream still usable afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "recognition/json_line.h"
#include "recognition_fakes.h"

namespace kavlo::recognition {
namespace {

using nlohmann::json;
using testing::MemoryOutput;

// Spelled out rather than built from kFallbackLine, which has no newline: 47 characters there, 48
// here.
const std::string kFallback =
    std::string(R"({"type":"error","message":"json_encode_failed"})") + "\n";

TEST(JsonLine, FallbackLineIsExactly47Characters) {
  EXPECT_EQ(std::string(JsonLine::kFallbackLine).size(), 47u);
  EXPECT_EQ(json::parse(JsonLine::kFallbackLine),
            json({{"type", "error"}, {"message", "json_encode_failed"}}));
}

TEST(JsonLine, WritesOneCompactFlushedLine) {
  MemoryOutput out;
  JsonLine::emit(out.stream(), {{"type", "match"},
                                {"title", "Line\nwith \"quotes\" and é"},
                                {"genres", {"a", "b"}},
                                {"channels", 2u},
                                {"sampleRate", 48000.0}});
  // Visible without a further flush: emit flushed it.
  const std::string text = out.text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The title holds a raw newline, so this passes only if it was escaped.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only: " << text;
  const json line = json::parse(text);
  EXPECT_EQ(line["title"], "Line\nwith \"quotes\" and é");
  EXPECT_EQ(line["genres"], json({"a", "b"}));
  EXPECT_EQ(line["channels"], 2);
}

TEST(JsonLine, UnencodableObjectsGiveTheFallbackLineAndOutputCarriesOn) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // nlohmann's dump throws on invalid UTF-8 but writes NaN and infinities as null, so those must
  // be caught separately, at any depth.
  const std::vector<json> unencodable = {
      {{"type", "match"}, {"frequencySkew", nan}},
      {{"type", "match"}, {"matchOffsetSeconds", -inf}},
      {{"type", "match"}, {"nested", {{"deep", {1.0, inf}}}}},
      {{"type", "match"}, {"title", std::string("bad \xff\xfe utf-8")}},
      json::array({"not", "an", "object"}),
  };
  for (const json& object : unencodable) {
    MemoryOutput out;
    JsonLine::emit(out.stream(), object);
    // The replace handler keeps the failure message itself from throwing on the bad UTF-8 case.
    EXPECT_EQ(out.text(), kFallback) << object.dump(-1, ' ', false, json::error_handler_t::replace);
    JsonLine::emit(out.stream(), {{"type", "stopped"}});
    EXPECT_EQ(out.text(), kFallback + "{\"type\":\"stopped\"}\n");
  }
}

TEST(JsonLine, LinesFromSeveralThreadsNeverInterleave) {
  MemoryOutput out;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&out, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each thread repeats its own letter, thread 0 "a" to thread 3 "d", so mixed writes show.
        JsonLine::emit(out.stream(), {{"type", "no-match"},
                                      {"error", std::string(200, 'a' + t)},
                                      {"thread", t},
                                      {"index", i}});
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::vector<json> lines = out.lines();  // throws on a torn line
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const json& line : lines) {
    const int t = line["thread"];
    // Threads may alternate, but each one's indexes must run 0, 1, 2 without gap or repeat.
    EXPECT_EQ(line["index"], next[t]++);
    EXPECT_EQ(line["error"], std::string(200, 'a' + t));
  }
}

}  // namespace
}  // namespace kavlo::recognition
