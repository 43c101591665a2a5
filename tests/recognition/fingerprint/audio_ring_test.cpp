// The capture ring: order across the wrap, whole-buffer drops when full, format fixed by the
// first buffer.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "recognition/fingerprint/audio_ring.h"

namespace kavlo::recognition {
namespace {

// Each sample's value is its position in the stream, so a lost, repeated or swapped sample breaks
// the comparison with the expected ramp.
std::vector<float> ramp(size_t count, float from) {
  std::vector<float> v(count);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(AudioRing, KeepsOrderAcrossTheWrapAndDropsWholeBuffersWhenFull) {
  // The capacity counts samples, not frames: 10 holds five stereo frames.
  AudioRing ring(10);
  std::vector<float> out(16);
  EXPECT_TRUE(ring.push(ramp(6, 0).data(), 3, 2, 48000, false));
  EXPECT_EQ(ring.pop(out.data(), 4), 4u);  // two whole frames
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), ramp(4, 0));
  // Samples 4 and 5 are still queued, so these 8 fill the ring exactly.
  EXPECT_TRUE(ring.push(ramp(8, 6).data(), 4, 2, 48000, false));    // wraps
  EXPECT_FALSE(ring.push(ramp(2, 99).data(), 1, 2, 48000, false));  // 10 used: no room
  // Drops are counted in frames: the two refused samples are one stereo frame.
  EXPECT_EQ(ring.framesDropped(), 1);
  EXPECT_EQ(ring.pop(out.data(), out.size()), 10u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 10), ramp(10, 4));
  EXPECT_EQ(ring.pop(out.data(), out.size()), 0u);
  // 3 + 4 + 1: the dropped frame counts as received too.
  EXPECT_EQ(ring.framesReceived(), 8);
}

TEST(AudioRing, RefusesBadAndChangedFormats) {
  AudioRing ring(100);
  const std::vector<float> samples = ramp(8, 0);
  EXPECT_FALSE(ring.push(nullptr, 4, 2, 48000, false));
  EXPECT_FALSE(ring.push(samples.data(), 4, 0, 48000, false));
  EXPECT_FALSE(ring.push(samples.data(), 4, 2, 0, false));
  // Refused buffers leave the format unset, so the next valid one fixes it.
  EXPECT_EQ(ring.channelCount(), 0u);
  EXPECT_TRUE(ring.push(samples.data(), 4, 2, 44100, false));
  // Same 8 samples as before, but as mono; only the channel count differs.
  EXPECT_FALSE(ring.push(samples.data(), 8, 1, 44100, false));
  EXPECT_FALSE(ring.push(samples.data(), 4, 2, 48000, false));
  EXPECT_FALSE(ring.push(ramp(202, 0).data(), 101, 2, 44100, false));  // larger than the ring
  EXPECT_EQ(ring.channelCount(), 2u);
  EXPECT_EQ(ring.sampleRate(), 44100.0);
  // Each refusal adds the frame count it was passed, even with null data or zero channels.
  EXPECT_EQ(ring.framesDropped(), 4 + 4 + 4 + 8 + 4 + 101);
}

}  // namespace
}  // namespace kavlo::recognition
