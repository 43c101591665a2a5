/*
 * Averages interleaved samples to mono and, where the rates differ, resamples them with
 * libswresample, appending the result to the caller's vector. The first convert call fixes the
 * input rate, and later calls reuse the same resampler so that its state carries over from buffer
 * to buffer. Call flush after the last buffer to get the samples it still holds back.
 */
#include "recognition/dsp/mono_converter.h"

#include <algorithm>
#include <cmath>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "common/ffmpeg/handles.h"

namespace kavlo::recognition {

struct MonoConverter::Resampler {
  ffmpeg::ResamplerHandle context;
};

MonoConverter::MonoConverter(int outputRate) : outputRate_(outputRate) {}

MonoConverter::~MonoConverter() = default;

bool MonoConverter::setUp(double inputRate) {
  inputRate_ = int(std::lround(inputRate));
  // With equal rates swr_ stays null, which resample takes as a plain copy.
  if (inputRate_ == outputRate_) return true;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* context = nullptr;
  const bool allocated = swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, outputRate_, &mono,
                                             AV_SAMPLE_FMT_FLT, inputRate_, 0, nullptr) >= 0;
  ffmpeg::ResamplerHandle resampler(context);
  if (!allocated || swr_init(resampler.get()) < 0) {
    // Remembered, so later convert calls fail at once and don't retry the setup.
    failed_ = true;
    return false;
  }
  swr_ = std::make_unique<Resampler>(Resampler{std::move(resampler)});
  return true;
}

bool MonoConverter::convert(const float* interleaved, size_t frameCount, uint32_t channelCount,
                            double inputRate, std::vector<float>& out) {
  if (failed_ || channelCount == 0) return false;
  if (inputRate_ == 0 && !setUp(inputRate)) return false;
  mono_.resize(frameCount);
  const float scale = 1.0f / float(channelCount);
  for (size_t i = 0; i < frameCount; ++i) {
    float sum = 0;
    for (uint32_t c = 0; c < channelCount; ++c) sum += interleaved[i * channelCount + c];
    mono_[i] = sum * scale;
  }
  resample(mono_.data(), frameCount, out);
  return true;
}

void MonoConverter::resample(const float* mono, size_t count, std::vector<float>& out) {
  if (!swr_) {
    out.insert(out.end(), mono, mono + count);
    return;
  }
  const int capacity = swr_get_out_samples(swr_->context.get(), int(count));
  if (capacity <= 0) return;
  const size_t start = out.size();
  out.resize(start + size_t(capacity));
  uint8_t* outPlane = reinterpret_cast<uint8_t*>(out.data() + start);
  const uint8_t* inPlane = reinterpret_cast<const uint8_t*>(mono);
  const int produced =
      swr_convert(swr_->context.get(), &outPlane, capacity, count ? &inPlane : nullptr, int(count));
  // The capacity was an upper bound, so the vector is cut to what was produced; a negative error
  // code counts as 0.
  out.resize(start + size_t(std::max(produced, 0)));
}

void MonoConverter::flush(std::vector<float>& out) {
  if (swr_) resample(nullptr, 0, out);
}

}  // namespace kavlo::recognition
