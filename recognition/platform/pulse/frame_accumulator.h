// Gathers a record stream's fragments, which arrive in any size (a few bytes to tens of
// milliseconds, not always whole frames), into buffers of exactly framesPerBuffer frames.
//
// The storage is allocated once by reset; append never allocates, so it can run on the capture
// thread. Each full buffer is handed to the caller's function together with the number of its
// first frame since the last reset and where the buffer ends within the fragment being appended.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavlo::recognition::pulse {

// One full buffer as append hands it out; samples are valid only during the call.
struct GatheredBuffer {
  const float* samples = nullptr;   // framesPerBuffer x channelCount interleaved floats
  int64_t firstFrame = 0;           // frames since reset at the buffer's first frame
  size_t fragmentFramesBefore = 0;  // frames of the current fragment up to the buffer's end
  size_t fragmentFramesAfter = 0;   // frames of the current fragment after the buffer's end
};

class FrameAccumulator {
 public:
  // Allocates the buffer and starts counting frames from 0. Not on the capture thread.
  void reset(uint32_t framesPerBuffer, uint32_t channelCount) {
    frameBytes_ = sizeof(float) * channelCount;
    storage_.assign(static_cast<size_t>(framesPerBuffer) * channelCount, 0.0f);
    filledBytes_ = 0;
    nextFirstFrame_ = 0;
    framesPerBuffer_ = framesPerBuffer;
  }

  // Appends one fragment (data null: that many bytes of silence, for a hole in the stream) and
  // calls deliver(const GatheredBuffer&) for each buffer it fills.
  template <typename Deliver>
  void append(const uint8_t* data, size_t bytes, Deliver&& deliver) {
    const size_t capacity = storage_.size() * sizeof(float);
    if (capacity == 0) return;
    auto* storage = reinterpret_cast<uint8_t*>(storage_.data());
    const size_t fragmentBytes = bytes;
    while (bytes > 0) {
      const size_t take = std::min(bytes, capacity - filledBytes_);
      if (data != nullptr) {
        std::memcpy(storage + filledBytes_, data, take);
        data += take;
      } else {
        std::memset(storage + filledBytes_, 0, take);
      }
      filledBytes_ += take;
      bytes -= take;
      if (filledBytes_ < capacity) continue;
      const GatheredBuffer buffer{storage_.data(), nextFirstFrame_,
                                  (fragmentBytes - bytes) / frameBytes_, bytes / frameBytes_};
      deliver(buffer);
      nextFirstFrame_ += framesPerBuffer_;
      filledBytes_ = 0;
    }
  }

  // Forgets a partly filled buffer (the stream broke off mid-buffer); the frame count goes on
  // from the last full buffer, so buffer numbers stay increasing. Never allocates.
  void discardPartial() { filledBytes_ = 0; }

  uint32_t framesPerBuffer() const { return framesPerBuffer_; }

 private:
  std::vector<float> storage_;
  size_t frameBytes_ = 0;
  size_t filledBytes_ = 0;
  int64_t nextFirstFrame_ = 0;
  uint32_t framesPerBuffer_ = 0;
};

}  // namespace kavlo::recognition::pulse
