/*
 * Turns raw audio buffers into one RMS and peak per IO cycle, and those into a JSON line. The
 * callback side computes on local variables and takes the lock just to store; the publishing side
 * copies under the lock and formats after releasing it, so slow output never holds up the audio
 * queue.
 */
#include "system-audio/level_state.h"

#include <cmath>
#include <cstring>

namespace kavlo::sysaudio {

void UpdateState(LevelState* state, const AudioBufferList* list) {
  if (list == nullptr) return;
  double sumSquares = 0;
  double peak = 0;
  uint64_t total = 0;
  for (uint32_t b = 0; b < list->numberBuffers; ++b) {
    const AudioBuffer& buffer = list->buffers[b];
    // Division drops a trailing partial sample: 10 bytes give 2 samples.
    const uint32_t n = buffer.dataByteSize / 4;
    if (buffer.data == nullptr) continue;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer.data);
    for (uint32_t i = 0; i < n; ++i) {
      float sample;
      std::memcpy(&sample, bytes + 4 * static_cast<size_t>(i), sizeof sample);
      const double x = sample;
      // fmax skips a NaN sample, but the sum of squares turns NaN; Clamp01 then publishes the
      // energy as 0.
      peak = std::fmax(peak, std::fabs(x));
      sumSquares = std::fma(x, x, sumSquares);
    }
    total += n;
  }
  if (total == 0) return;
  const double rms = std::sqrt(sumSquares / static_cast<double>(total));
  pthread_mutex_lock(&state->lock);
  state->buffers += 1;
  state->rms = rms;
  state->peak = peak;
  pthread_mutex_unlock(&state->lock);
}

void PublishFrame(LevelState* state, std::FILE* out) {
  pthread_mutex_lock(&state->lock);
  const uint64_t buffers = state->buffers;
  const double rms = state->rms;
  const double peak = state->peak;
  pthread_mutex_unlock(&state->lock);

  // An RMS of 0.2 with a peak of 0.5 gives low 0.56, mid 0.6, high 0.54 and energy 0.2.
  const double low = Clamp01(rms * 2.8);
  const double mid = Clamp01(peak * 1.2);
  const double high = Clamp01(std::fmax(0.0, peak - rms) * 1.8);
  const double energy = Clamp01(rms);
  std::fprintf(out,
               "{\"type\":\"frame\",\"energy\":%.8f,\"bands\":{\"low\":%.6f,\"mid\":%.6f,"
               "\"high\":%.6f},\"buffers\":%llu}\n",
               energy, low, mid, high, static_cast<unsigned long long>(buffers));
}

double Clamp01(double x) {
  if (std::isnan(x) || std::isinf(x)) return 0;
  return std::fmin(1.0, std::fmax(0.0, x));
}

}  // namespace kavlo::sysaudio
