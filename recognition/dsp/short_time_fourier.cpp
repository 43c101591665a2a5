/*
 * Cuts a stream of mono samples into overlapping windowed frames and turns each into decibels. The
 * constructor sets up the transform, window, reference power and work buffers once, and push
 * reuses them for every frame. Samples still needed by a later frame stay queued between calls, so
 * the way a caller slices the stream does not change the frames.
 */
#include "recognition/dsp/short_time_fourier.h"

#include <cmath>
#include <numbers>

#include "common/ffmpeg/handles.h"

namespace kavlo::recognition {

struct Spectrogram::Transform {
  ffmpeg::TransformHandle context;
  av_tx_fn run = nullptr;
};

Spectrogram::Spectrogram(const FingerprintConfig& config)
    : fftSize_(config.fftSize), hopSize_(config.hopSize) {
  const float scale = 1.0f;
  AVTXContext* context = nullptr;
  av_tx_fn run = nullptr;
  // The unaligned flag is needed because the vectors handed to the transform promise no SIMD
  // alignment.
  av_tx_init(&context, &run, AV_TX_FLOAT_RDFT, 0, fftSize_, &scale, AV_TX_UNALIGNED);
  if (context) tx_ = std::make_unique<Transform>(Transform{ffmpeg::TransformHandle(context), run});
  window_.resize(size_t(fftSize_));
  double windowSum = 0;
  for (int i = 0; i < fftSize_; ++i) {
    // Dividing by fftSize_ makes the window periodic: with 8 points it peaks at 1 for i = 4 and
    // ends near 0.146 for i = 7.
    window_[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / fftSize_));
    windowSum += window_[size_t(i)];
  }
  // A full-scale sine at a bin centre has magnitude amplitude * windowSum / 2.
  referencePower_ = float(windowSum * windowSum / 4.0);
  input_.resize(size_t(fftSize_) + 2);
  output_.resize(size_t(fftSize_ / 2 + 1));
  decibels_.resize(size_t(fftSize_ / 2 + 1));
}

Spectrogram::~Spectrogram() = default;

void Spectrogram::push(const float* samples, size_t count, const FrameSink& sink) {
  pending_.insert(pending_.end(), samples, samples + count);
  size_t offset = 0;
  while (pending_.size() - offset >= size_t(fftSize_)) {
    const float* frame = pending_.data() + offset;
    for (int i = 0; i < fftSize_; ++i) input_[size_t(i)] = frame[i] * window_[size_t(i)];
    if (tx_) {
      tx_->run(tx_->context.get(), output_.data(), input_.data(), sizeof(float));
    }
    for (size_t k = 0; k < output_.size(); ++k) {
      const float power = std::norm(output_[k]) / referencePower_;
      // The small offset keeps the logarithm finite: power 0 gives -120 dB, power 1 about 0 dB.
      decibels_[k] = 10.0f * std::log10(power + 1e-12f);
    }
    sink(decibels_.data(), int(decibels_.size()));
    ++frames_;
    offset += size_t(hopSize_);
  }
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(offset));
}

}  // namespace kavlo::recognition
