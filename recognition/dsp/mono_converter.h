// First analysis step: interleaved float audio at any rate and channel count becomes mono at the
// analysis rate. Channels are averaged, then libswresample changes the rate. Runs on the
// recogniser's worker thread (or the catalog tool's analysis threads), never on a capture thread.
// This header names no FFmpeg header, so the recogniser's logic can hold a converter by value;
// only mono_converter.cpp sees libswresample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavlo::recognition {

class MonoConverter {
 public:
  explicit MonoConverter(int outputRate);
  ~MonoConverter();
  MonoConverter(const MonoConverter&) = delete;
  MonoConverter& operator=(const MonoConverter&) = delete;

  // Appends the converted samples of frameCount frames to out. The first call fixes the input
  // rate; returns false when the resampler cannot be set up for it (nothing is appended).
  bool convert(const float* interleaved, size_t frameCount, uint32_t channelCount, double inputRate,
               std::vector<float>& out);
  // Appends what the resampler still holds at the end of the stream.
  void flush(std::vector<float>& out);

 private:
  struct Resampler;  // the libswresample context (mono_converter.cpp)

  bool setUp(double inputRate);
  void resample(const float* mono, size_t count, std::vector<float>& out);

  int outputRate_;
  int inputRate_ = 0;
  std::unique_ptr<Resampler> swr_;  // null while the input already runs at the output rate
  bool failed_ = false;
  std::vector<float> mono_;
};

}  // namespace kavlo::recognition
