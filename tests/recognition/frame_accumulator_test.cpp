/*
 * Checks how a byte stream cut into arbitrary fragments is gathered into buffers of a fixed frame
 * count. The tests reset an accumulator to a frame and channel count, append bytes, and record
 * what the callback delivers. Ramp values make a sample's position readable from its content,
 * while the frame counters are checked apart from the samples. Further cases cover positions
 * within a fragment, holes passed as null data, and a reset in the middle of a buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "recognition/platform/pulse/frame_accumulator.h"

namespace kavlo::recognition::pulse {
namespace {

// A stereo ramp: sample k of the stream has the value k, so any lost, doubled or shifted byte
// shows in the delivered buffers.
std::vector<float> ramp(size_t samples) {
  std::vector<float> values(samples);
  for (size_t k = 0; k < samples; ++k) values[k] = static_cast<float>(k);
  return values;
}

// One entry in each vector per callback, in the same order. The samples are copied during the
// callback, so checks read `buffers` and take just the counters from `info`.
struct Delivered {
  std::vector<std::vector<float>> buffers;
  std::vector<GatheredBuffer> info;
};

// Feeds the bytes of `values` in fragments of the given sizes (cycled).
Delivered feed(FrameAccumulator& accumulator, const std::vector<float>& values,
               const std::vector<size_t>& fragmentSizes, size_t bufferSamples) {
  Delivered out;
  // Viewed as bytes so that a fragment can end inside a float.
  const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
  const size_t total = values.size() * sizeof(float);
  size_t offset = 0;
  for (size_t i = 0; offset < total; ++i) {
    // The last fragment shrinks to what is left. Sizes must not all be zero, or the offset would
    // never advance and the loop would not end.
    const size_t size = std::min(fragmentSizes[i % fragmentSizes.size()], total - offset);
    accumulator.append(bytes + offset, size, [&](const GatheredBuffer& buffer) {
      // bufferSamples must equal frames times channels as given to reset, since the copy reads
      // that many samples.
      out.buffers.emplace_back(buffer.samples, buffer.samples + bufferSamples);
      out.info.push_back(buffer);
    });
    offset += size;
  }
  return out;
}

TEST(FrameAccumulator, FragmentsOfAnySizeGiveWholeBuffersInOrder) {
  constexpr uint32_t kFrames = 16;
  constexpr uint32_t kChannels = 2;
  // 320 samples, or 1280 bytes, make exactly ten 128-byte buffers with no remainder. The 3840-byte
  // plan is therefore cut to 1280 and delivers all ten from a single append.
  const std::vector<float> values = ramp(kFrames * kChannels * 10);
  // Sizes that split samples and frames, single bytes, and fragments larger than a buffer.
  const std::vector<std::vector<size_t>> plans = {{8}, {3}, {1, 7, 13}, {3840}, {200, 5}};
  for (const auto& plan : plans) {
    FrameAccumulator accumulator;
    accumulator.reset(kFrames, kChannels);
    const Delivered out = feed(accumulator, values, plan, kFrames * kChannels);
    ASSERT_EQ(out.buffers.size(), 10u) << "plan starting " << plan.front();
    for (size_t b = 0; b < out.buffers.size(); ++b) {
      // firstFrame counts frames, not samples: buffer 3 starts at frame 48, though its first
      // sample has the value 96.
      EXPECT_EQ(out.info[b].firstFrame, static_cast<int64_t>(b * kFrames));
      for (size_t k = 0; k < out.buffers[b].size(); ++k) {
        ASSERT_EQ(out.buffers[b][k], static_cast<float>(b * kFrames * kChannels + k))
            << "plan starting " << plan.front() << ", buffer " << b << ", sample " << k;
      }
    }
  }
}

TEST(FrameAccumulator, ReportsWhereEachBufferEndsInItsFragment) {
  FrameAccumulator accumulator;
  accumulator.reset(4, 1);
  std::vector<GatheredBuffer> seen;
  const std::vector<float> fragment = ramp(10);  // 10 frames: buffers end after 4 and 8
  accumulator.append(reinterpret_cast<const uint8_t*>(fragment.data()), 10 * sizeof(float),
                     [&](const GatheredBuffer& buffer) { seen.push_back(buffer); });
  ASSERT_EQ(seen.size(), 2u);
  // Before and after add up to the fragment's 10 frames for both buffers. The last two frames fill
  // no buffer, so no third callback comes.
  EXPECT_EQ(seen[0].fragmentFramesBefore, 4u);
  EXPECT_EQ(seen[0].fragmentFramesAfter, 6u);
  EXPECT_EQ(seen[1].fragmentFramesBefore, 8u);
  EXPECT_EQ(seen[1].fragmentFramesAfter, 2u);
}

TEST(FrameAccumulator, AHoleCountsAsSilenceAndKeepsTheFrameCount) {
  FrameAccumulator accumulator;
  accumulator.reset(4, 1);
  std::vector<std::vector<float>> buffers;
  std::vector<int64_t> firstFrames;
  auto keep = [&](const GatheredBuffer& buffer) {
    buffers.emplace_back(buffer.samples, buffer.samples + 4);
    firstFrames.push_back(buffer.firstFrame);
  };
  const std::vector<float> two = {1, 2};
  accumulator.append(reinterpret_cast<const uint8_t*>(two.data()), 2 * sizeof(float), keep);
  // The hole straddles a boundary: two silent frames complete the first buffer and two open the
  // second, which the next append then fills.
  accumulator.append(nullptr, 4 * sizeof(float), keep);  // a hole of 4 frames
  accumulator.append(reinterpret_cast<const uint8_t*>(two.data()), 2 * sizeof(float), keep);
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0], std::vector<float>({1, 2, 0, 0}));
  EXPECT_EQ(buffers[1], std::vector<float>({0, 0, 1, 2}));
  EXPECT_EQ(firstFrames, std::vector<int64_t>({0, 4}));
}

TEST(FrameAccumulator, ResetStartsCountingAgainAndDropsAPartialBuffer) {
  FrameAccumulator accumulator;
  accumulator.reset(2, 1);
  const std::vector<float> three = {1, 2, 3};
  int calls = 0;
  // Three mono frames fill one buffer of two and leave the value 3 waiting in the next.
  accumulator.append(reinterpret_cast<const uint8_t*>(three.data()), 3 * sizeof(float),
                     [&](const GatheredBuffer&) { ++calls; });
  accumulator.reset(2, 1);
  std::vector<float> first;
  // Starts at a value no buffer can have, so a callback that never ran fails the check below.
  int64_t firstFrame = -1;
  accumulator.append(reinterpret_cast<const uint8_t*>(three.data()), 2 * sizeof(float),
                     [&](const GatheredBuffer& buffer) {
                       first.assign(buffer.samples, buffer.samples + 2);
                       firstFrame = buffer.firstFrame;
                     });
  EXPECT_EQ(calls, 1);
  // Had the leftover 3 survived the reset, this buffer would read {3, 1}; had the count carried
  // on, firstFrame would not be 0.
  EXPECT_EQ(first, std::vector<float>({1, 2}));
  EXPECT_EQ(firstFrame, 0);
}

}  // namespace
}  // namespace kavlo::recognition::pulse
