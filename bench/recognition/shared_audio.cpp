/*
 * Turns a recording into one 32-bit word for each step between overlapping windows, then slides
 * one such list along another to find the alignment with the fewest differing bits. Each window is
 * Hann-weighted, transformed and summed into bands. A bit keeps just the sign of a change between
 * windows, so a uniform gain hardly matters.
 */
#include "bench/recognition/shared_audio.h"

#include <bit>
#include <cmath>
#include <complex>
#include <numbers>

namespace kavlo::bench {
namespace {

constexpr size_t kFrame = 4096;  // at 16 kHz: 256 ms, long frames make the hash robust to offsets
constexpr int kBands = 33;
constexpr double kLowHz = 300, kHighHz = 3000;

// In-place iterative radix-2 FFT; size a power of two.
void fft(std::vector<std::complex<float>>& a) {
  const size_t n = a.size();
  // Bit-reversal reordering: j counts up from the top bit, so for n = 8, i = 1 pairs with j = 4.
  // The i < j test swaps each pair once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / double(len);
    const std::complex<float> step(float(std::cos(angle)), float(std::sin(angle)));
    for (size_t i = 0; i < n; i += len) {
      std::complex<float> w(1, 0);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<float> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

}  // namespace

std::vector<uint32_t> audioHashBits(const Audio& audio) {
  std::vector<uint32_t> bits;
  const size_t hop = size_t(std::lround(kSharedAudioFrameSeconds * audio.rate));
  if (audio.samples.size() < kFrame || hop == 0) return bits;
  std::vector<float> window(kFrame);
  for (size_t i = 0; i < kFrame; ++i)
    window[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(kFrame)));
  int edges[kBands + 1];
  for (int b = 0; b <= kBands; ++b) {
    const double hz = kLowHz * std::pow(kHighHz / kLowHz, double(b) / kBands);
    // At 16 kHz, 300 Hz falls on bin 77 and 3000 Hz on bin 768.
    edges[b] = int(std::lround(hz / audio.rate * kFrame));
  }
  std::vector<std::complex<float>> spectrum(kFrame);
  double previous[kBands] = {};
  bool first = true;
  for (size_t at = 0; at + kFrame <= audio.samples.size(); at += hop) {
    for (size_t i = 0; i < kFrame; ++i) spectrum[i] = {audio.samples[at + i] * window[i], 0};
    fft(spectrum);
    double energy[kBands + 1];
    for (int b = 0; b < kBands; ++b) {
      double e = 1e-12;
      // Narrow bands can round to equal edges; the maximum still gives them one bin.
      for (int k = edges[b]; k < std::max(edges[b] + 1, edges[b + 1]); ++k)
        e += std::norm(spectrum[size_t(k)]);
      energy[b] = e;
    }
    double difference[kBands] = {};
    // 33 bands give 32 differences, one per bit; the last entry stays 0.
    for (int b = 0; b + 1 < kBands; ++b) difference[b] = energy[b] - energy[b + 1];
    if (!first) {
      uint32_t word = 0;
      for (int b = 0; b + 1 < kBands; ++b) {
        if (difference[b] - previous[b] > 0) word |= uint32_t(1) << b;
      }
      // The first window has no predecessor, so ten seconds at 16 kHz (305 windows, hop 512) give
      // 304 words.
      bits.push_back(word);
    }
    std::copy(difference, difference + kBands, previous);
    first = false;
  }
  return bits;
}

double lowestBitErrorRate(const std::vector<uint32_t>& query, const std::vector<uint32_t>& track) {
  if (query.empty() || track.size() < query.size()) return 1;
  size_t best = SIZE_MAX;
  for (size_t lag = 0; lag + query.size() <= track.size(); ++lag) {
    size_t errors = 0;
    // Stopping early is harmless: a count that has reached best cannot lower it.
    for (size_t i = 0; i < query.size() && errors < best; ++i)
      errors += size_t(std::popcount(query[i] ^ track[lag + i]));
    best = std::min(best, errors);
  }
  return double(best) / (32.0 * double(query.size()));
}

}  // namespace kavlo::bench
