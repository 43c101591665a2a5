// Second analysis step: the short-time spectrum of the mono analysis signal. Hann-windowed real
// FFTs (libavutil's av_tx) of fftSize samples every hopSize samples; each frame is handed on as
// power in dB relative to a full-scale sine, for the spectrum bins 0..fftSize/2. Frame k covers
// samples [k * hopSize, k * hopSize + fftSize). Runs on the thread that owns it. This header names
// no FFmpeg header; only short_time_fourier.cpp sees libavutil.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"

namespace kavlo::recognition {

class Spectrogram {
 public:
  // Called once per finished frame with fftSize/2+1 dB values (valid during the call).
  using FrameSink = std::function<void(const float* decibels, int binCount)>;

  explicit Spectrogram(const FingerprintConfig& config);
  ~Spectrogram();
  Spectrogram(const Spectrogram&) = delete;
  Spectrogram& operator=(const Spectrogram&) = delete;

  // Appends mono samples and emits every frame they complete.
  void push(const float* samples, size_t count, const FrameSink& sink);
  int binCount() const { return fftSize_ / 2 + 1; }
  int64_t framesEmitted() const { return frames_; }

 private:
  int fftSize_;
  int hopSize_;
  struct Transform;  // the av_tx context and its function (short_time_fourier.cpp)

  std::unique_ptr<Transform> tx_;  // null when FFmpeg could not set up the transform
  std::vector<float> window_;
  std::vector<float> pending_;  // samples not yet consumed by a full frame
  std::vector<float> input_;
  std::vector<std::complex<float>> output_;
  std::vector<float> decibels_;
  float referencePower_ = 1;
  int64_t frames_ = 0;
};

}  // namespace kavlo::recognition
