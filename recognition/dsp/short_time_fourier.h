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

struct AVTXContext;

namespace kavlo::recognition {

// Frees a transform context (av_tx_uninit); defined where libavutil is included.
struct AvTxContextFree {
  void operator()(AVTXContext* context) const;
};
using TransformHandle = std::unique_ptr<AVTXContext, AvTxContextFree>;

class Spectrogram {
 public:
  // Called once per finished frame with fftSize/2+1 dB values (valid during the call).
  using FrameSink = std::function<void(const float* decibels, int binCount)>;

  explicit Spectrogram(const FingerprintConfig& config);

  // Appends mono samples and emits every frame they complete.
  void push(const float* samples, size_t count, const FrameSink& sink);
  int binCount() const { return fftSize_ / 2 + 1; }
  int64_t framesEmitted() const { return frames_; }

 private:
  int fftSize_;
  int hopSize_;
  TransformHandle tx_;  // null when FFmpeg could not set up the transform
  void (*transform_)(AVTXContext*, void*, void*, ptrdiff_t) = nullptr;
  std::vector<float> window_;
  std::vector<float> pending_;  // samples not yet consumed by a full frame
  std::vector<float> input_;
  std::vector<std::complex<float>> output_;
  std::vector<float> decibels_;
  float referencePower_ = 1;
  int64_t frames_ = 0;
};

}  // namespace kavlo::recognition
