// Loop heads kept across items: bounded by count and memory, least recently used out first, and
// never found for a file that changed on disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "output/platform/ffmpeg/loop_head_cache.h"
#include "test_env.h"

namespace kavlo::output::ffmpeg {
namespace {

std::vector<DecodedFrame> head(int frames, size_t bytesEach) {
  std::vector<DecodedFrame> result;
  for (int i = 0; i < frames; ++i) {
    result.push_back({std::make_shared<VideoFrame>(), i / 30.0, 1 / 30.0, bytesEach});
  }
  return result;
}

TEST(LoopHeadCacheTest, KeepsAFewHeadsWithinItsBudgetAndForgetsTheLeastRecentlyUsed) {
  LoopHeadCache cache(1000, 2);
  cache.put("a", 1.0, head(3, 100));
  cache.put("b", 1.0, head(3, 100));
  EXPECT_EQ(cache.find("a", 1.0).size(), 3u);  // "a" is now the most recently used
  cache.put("c", 1.0, head(3, 100));           // a third head: "b" goes
  EXPECT_TRUE(cache.find("b", 1.0).empty());
  EXPECT_EQ(cache.find("a", 1.0).size(), 3u);
  EXPECT_EQ(cache.find("c", 1.0).size(), 3u);
  EXPECT_TRUE(cache.find("a", 2.0).empty());  // another loop start of the same file
  cache.put("d", 0.0, head(8, 100));          // 800 bytes: only this one fits
  EXPECT_EQ(cache.heads(), 1u);
  EXPECT_LE(cache.bytes(), 1000u);
  cache.put("e", 0.0, head(11, 100));  // larger than the whole budget: not kept
  EXPECT_TRUE(cache.find("e", 0.0).empty());
  EXPECT_EQ(cache.find("d", 0.0).size(), 8u);
  cache.put("d", 0.0, head(2, 100));  // the same place again replaces the head
  EXPECT_EQ(cache.find("d", 0.0).size(), 2u);
  EXPECT_EQ(cache.bytes(), 200u);
}

TEST(LoopHeadCacheTest, AFileChangedOnDiskHasAnotherIdentity) {
  const std::string path = kavlo::testing::makeTempDir("kavlo-head-cache") + "/clip.mp4";
  auto write = [&path](const char* text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  };
  write("first");
  const std::string before = fileIdentity(path);
  EXPECT_NE(before.find(path), std::string::npos);
  write("second version");
  EXPECT_NE(fileIdentity(path), before);
  EXPECT_EQ(fileIdentity(path + ".missing"), "");
  LoopHeadCache cache(1000, 2);
  cache.put("", 0.0, head(1, 10));  // a file that cannot be looked at is never kept
  EXPECT_EQ(cache.heads(), 0u);
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
