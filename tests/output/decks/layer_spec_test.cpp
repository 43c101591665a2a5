/*
 * Checks how layerSpec turns a JSON layer into an optional LayerSpec, and how isSameLayerSpec
 * compares two of them. Parsing is lenient about everything but the path: bad numbers and texts
 * fall back to defaults or are clamped, while an unusable path yields no spec. The comparison
 * tests build their specs by hand, so they do not depend on the parser.
 */
#include "output/decks/layer_spec.h"

#include <gtest/gtest.h>

namespace kavlo::output {
namespace {

using nlohmann::json;

// One row pairs the layer's JSON text with the fields expected after defaults and clamping.
struct ParsedCase {
  const char* name;
  const char* layer;
  double start;
  double end;
  double rate;
  const char* digest;
  const char* mode;
};

// A missing or non-numeric start becomes 0 and a negative one is raised to 0. A missing end is the
// start plus 30, so a start of 10 gives 40. The end is kept at least 0.25 after the start, so 5 to
// 5.1 becomes 5 to 5.25. Rates are held between 0 and 60.
TEST(LayerSpecTest, ParsesDefaultsAndClamps) {
  const ParsedCase cases[] = {
      {"path only", R"({"path":"/m/a.mp4"})", 0, 30, 0, "", "unverified"},
      {"start without end", R"({"path":"p","startSeconds":10})", 10, 40, 0, "", "unverified"},
      {"end too close", R"({"path":"p","startSeconds":5,"endSeconds":5.1})", 5, 5.25, 0, "",
       "unverified"},
      {"end just far enough", R"({"path":"p","startSeconds":5,"endSeconds":5.25})", 5, 5.25, 0, "",
       "unverified"},
      {"negative start", R"({"path":"p","startSeconds":-3,"endSeconds":2})", 0, 2, 0, "",
       "unverified"},
      {"negative end", R"({"path":"p","endSeconds":-1})", 0, 0.25, 0, "", "unverified"},
      {"start as text", R"({"path":"p","startSeconds":"7"})", 0, 30, 0, "", "unverified"},
      {"start as boolean", R"({"path":"p","startSeconds":true})", 0, 30, 0, "", "unverified"},
      {"rate above 60", R"({"path":"p","sourceFrameRate":120})", 0, 30, 60, "", "unverified"},
      {"negative rate", R"({"path":"p","sourceFrameRate":-5})", 0, 30, 0, "", "unverified"},
      {"fractional rate", R"({"path":"p","sourceFrameRate":29.97})", 0, 30, 29.97, "",
       "unverified"},
      {"integer end", R"({"path":"p","startSeconds":1.5,"endSeconds":4})", 1.5, 4, 0, "",
       "unverified"},
      {"digest and mode kept", R"({"path":"p","proxySha256":"ABC","sourceFrameRateMode":"CFR"})", 0,
       30, 0, "ABC", "CFR"},
      {"digest not text", R"({"path":"p","proxySha256":5,"sourceFrameRateMode":null})", 0, 30, 0,
       "", "unverified"},
      {"names are case-sensitive", R"({"path":"p","StartSeconds":3,"endseconds":9})", 0, 30, 0, "",
       "unverified"},
  };
  for (const ParsedCase& c : cases) {
    SCOPED_TRACE(c.name);
    json value = json::parse(c.layer);
    std::optional<LayerSpec> clip = layerSpec(&value);
    // Stops here on failure, because the checks below dereference the optional.
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->path, value["path"].get<std::string>());
    EXPECT_DOUBLE_EQ(clip->startSeconds, c.start);
    EXPECT_DOUBLE_EQ(clip->endSeconds, c.end);
    EXPECT_DOUBLE_EQ(clip->sourceFrameRate, c.rate);
    EXPECT_EQ(clip->proxySha256, c.digest);
    EXPECT_EQ(clip->sourceFrameRateMode, c.mode);
  }
}

TEST(LayerSpecTest, PathIsUsedUnchanged) {
  // Neither the outer spaces nor the parent-directory step may be trimmed or normalised.
  json value = {{"path", "  ../odd path/clip.mov "}};
  EXPECT_EQ(layerSpec(&value)->path, "  ../odd path/clip.mov ");
}

TEST(LayerSpecTest, ValuesThatDoNotQualifyYieldNone) {
  const char* values[] = {
      R"({"path":""})", R"({"startSeconds":1})", R"({"path":3})", R"({"path":null})",
      R"("/m/a.mp4")",  R"(["/m/a.mp4"])",       "null",          "7"};
  for (const char* text : values) {
    SCOPED_TRACE(text);
    json value = json::parse(text);
    EXPECT_FALSE(layerSpec(&value).has_value());
  }
  // A null pointer is a separate case from the JSON null in the list, which arrives as a real
  // value.
  EXPECT_FALSE(layerSpec(nullptr).has_value());
}

TEST(LayerSpecTest, SamenessToleratesLessThanAThousandth) {
  LayerSpec base;
  base.path = "p";
  base.proxySha256 = "d";
  base.sourceFrameRate = 30;
  base.sourceFrameRateMode = "cfr";
  base.startSeconds = 2;
  base.endSeconds = 4;

  // Each case changes a fresh copy of base, so differences never add up between cases.
  auto with = [&](auto change) {
    LayerSpec other = base;
    change(other);
    return isSameLayerSpec(base, other);
  };
  EXPECT_TRUE(with([](LayerSpec&) {}));
  EXPECT_TRUE(with([](LayerSpec& s) { s.startSeconds += 0.0005; }));
  EXPECT_TRUE(with([](LayerSpec& s) { s.endSeconds -= 0.0009; }));
  EXPECT_TRUE(with([](LayerSpec& s) { s.sourceFrameRate += 0.0009; }));
  EXPECT_FALSE(with([](LayerSpec& s) { s.startSeconds += 0.002; }));
  EXPECT_FALSE(with([](LayerSpec& s) { s.endSeconds += 0.0011; }));
  // 29.97 and 30 differ by 0.03, far over the tolerance, so they count as different rates.
  EXPECT_FALSE(with([](LayerSpec& s) { s.sourceFrameRate = 29.97; }));
  EXPECT_FALSE(with([](LayerSpec& s) { s.path = "q"; }));
  EXPECT_FALSE(with([](LayerSpec& s) { s.proxySha256 = "e"; }));
  // Texts must match exactly, including their case.
  EXPECT_FALSE(with([](LayerSpec& s) { s.sourceFrameRateMode = "CFR"; }));
}

}  // namespace
}  // namespace kavlo::output
