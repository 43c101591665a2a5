/*
 * Moves interleaved samples from one producer to one consumer through storage addressed by two
 * ever-growing counts: their difference is the fill level, and each modulo the capacity is a
 * position. Each side advances only its own count, with release order after copying, and the other
 * loads it with acquire order, so samples are never announced before they are in place. Each side
 * then bumps a signal the other can sleep on.
 */
#include "recognition/fingerprint/audio_ring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavlo::recognition {

AudioRing::AudioRing(size_t capacitySamples) : storage_(std::max<size_t>(capacitySamples, 1)) {}

bool AudioRing::push(const float* samples, uint32_t frameCount, uint32_t channelCount,
                     double sampleRate, bool waitForSpace) {
  receivedFrames_.fetch_add(frameCount, std::memory_order_relaxed);
  if (frameCount == 0) return true;
  const bool formatUsable = samples != nullptr && channelCount > 0 && channelCount <= 64 &&
                            std::isfinite(sampleRate) && sampleRate >= 1000 && sampleRate <= 768000;
  if (!formatUsable) {
    droppedFrames_.fetch_add(frameCount, std::memory_order_relaxed);
    return false;
  }
  if (channels_.load(std::memory_order_relaxed) == 0) {
    rate_.store(sampleRate, std::memory_order_relaxed);
    // Stored after the rate, with release order, so a consumer that sees a non-zero channel count
    // also sees the rate.
    channels_.store(channelCount, std::memory_order_release);
  } else if (channels_.load(std::memory_order_relaxed) != channelCount ||
             rate_.load(std::memory_order_relaxed) != sampleRate) {
    droppedFrames_.fetch_add(frameCount, std::memory_order_relaxed);
    return false;
  }
  const size_t count = size_t(frameCount) * channelCount;
  const size_t capacity = storage_.size();
  // Such a buffer would not fit even in an empty ring, so a waiting producer would never wake to
  // enough space.
  if (count > capacity) {
    droppedFrames_.fetch_add(frameCount, std::memory_order_relaxed);
    return false;
  }
  const uint64_t writePos = written_.load(std::memory_order_relaxed);
  for (;;) {
    // Read before the read count: a pop that lands between the two loads changes this signal, so
    // the wait below returns at once instead of missing it.
    const uint32_t space = spaceSignal_.load(std::memory_order_acquire);
    const uint64_t readPos = read_.load(std::memory_order_acquire);
    if (capacity - size_t(writePos - readPos) >= count) break;
    if (!waitForSpace || stopped_.load(std::memory_order_acquire)) {
      droppedFrames_.fetch_add(frameCount, std::memory_order_relaxed);
      return false;
    }
    spaceSignal_.wait(space, std::memory_order_acquire);
  }
  const size_t start = size_t(writePos % capacity);
  // Splits a copy that wraps: with capacity 8, writePos 14 and count 4, two samples go to index 6
  // and two to index 0.
  const size_t first = std::min(count, capacity - start);
  std::memcpy(storage_.data() + start, samples, first * sizeof(float));
  std::memcpy(storage_.data(), samples + first, (count - first) * sizeof(float));
  written_.store(writePos + count, std::memory_order_release);
  dataSignal_.fetch_add(1, std::memory_order_acq_rel);
  dataSignal_.notify_one();
  return true;
}

size_t AudioRing::pop(float* out, size_t maxSamples) {
  const uint32_t channels = channels_.load(std::memory_order_acquire);
  if (channels == 0) return 0;
  const uint64_t readPos = read_.load(std::memory_order_relaxed);
  const uint64_t writePos = written_.load(std::memory_order_acquire);
  size_t count = std::min<size_t>(size_t(writePos - readPos), maxSamples);
  // Keeps the read position on a frame boundary: in stereo, a maxSamples of 7 yields 6.
  count -= count % channels;
  if (count == 0) return 0;
  const size_t capacity = storage_.size();
  const size_t start = size_t(readPos % capacity);
  const size_t first = std::min(count, capacity - start);
  std::memcpy(out, storage_.data() + start, first * sizeof(float));
  std::memcpy(out + first, storage_.data(), (count - first) * sizeof(float));
  read_.store(readPos + count, std::memory_order_release);
  spaceSignal_.fetch_add(1, std::memory_order_acq_rel);
  spaceSignal_.notify_all();
  return count;
}

}  // namespace kavlo::recognition
