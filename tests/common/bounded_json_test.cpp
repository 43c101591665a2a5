// The bounded JSON parse every program reads with: NUL bytes and nesting depth.
#include "common/json/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kavlo::common {
namespace {

using nlohmann::json;
using namespace std::string_literals;

std::string nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseBoundedJson, ARawNulAnywhereIsNoJson) {
  const std::string cases[] = {
      "{\"type\":\"raise\",\"requestId\":1}\0garbage"s,
      "{\"type\":\"raise\",\"requestId\":1}\0"s,
      "\0{}"s,
      "{\"path\":\"a\0b\"}"s,
      "[1,\0 2]"s,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_TRUE(parseBoundedJson(text).is_discarded());
  }
  // The escaped form is a character of the string like any other.
  EXPECT_EQ(parseBoundedJson(R"({"path":"a\u0000b"})"), (json{{"path", "a\0b"s}}));
}

TEST(ParseBoundedJson, NestingUpToTheBoundIsReadAndDeeperIsRefused) {
  EXPECT_EQ(parseBoundedJson(nested(kMaxJsonDepth)), json::parse(nested(kMaxJsonDepth)));
  EXPECT_TRUE(parseBoundedJson(nested(kMaxJsonDepth + 1)).is_discarded());
  // An object member counts like an array element; the top level is level 1.
  const std::string inObject = "{\"requestId\":" + nested(kMaxJsonDepth - 1) + "}";
  EXPECT_TRUE(parseBoundedJson(inObject).is_object());
  const std::string tooDeepInObject = "{\"requestId\":" + nested(kMaxJsonDepth) + "}";
  EXPECT_TRUE(parseBoundedJson(tooDeepInObject).is_discarded());
  // Far deeper input (which would overflow the stack once copied) is refused cheaply.
  EXPECT_TRUE(parseBoundedJson("{\"requestId\":" + nested(100000) + "}").is_discarded());
  // Siblings do not add up: depth is how far brackets are open at once.
  std::string wide = "[";
  for (int i = 0; i < 2000; ++i) wide += nested(10) + ",";
  wide += "1]";
  EXPECT_TRUE(parseBoundedJson(wide).is_array());
}

TEST(ParseBoundedJson, BracketsInsideStringsAreText) {
  const std::string brackets(5000, '[');
  const std::string text = "{\"a\":\"" + brackets + "\\\"" + brackets + "\",\"b\":[1]}";
  const json value = parseBoundedJson(text);
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["a"], brackets + "\"" + brackets);
  EXPECT_EQ(value["b"], json::array({1}));
}

TEST(ParseBoundedJson, OtherwiseAPlainParse) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"{\"type\":\"close\"}\r", true},
      {"[1,2]", true},
      {"42", true},
      {" null ", true},
      {"", false},
      {"{\"a\":", false},
      {"{} {}", false},
      {"\xC3\x28", false},
      {"\"\xC3\x28\"", false},
      {"]]]]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(!parseBoundedJson(c.text).is_discarded(), c.valid);
  }
}

}  // namespace
}  // namespace kavlo::common
