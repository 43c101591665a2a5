/*
 * Builds test tracks sample by sample and turns them into the shapes the tests need. The synthesis
 * mixes melody, chords and noise bursts additively into one mono buffer, then scales the sum. Its
 * output can go on to the channel copier or the WAV writer, which both take mono samples. The
 * random draws come from one seeded engine, so a seed repeats its track under the same standard
 * library.
 */
#include "synthetic_music.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

namespace kavlo::recognition::testing {

namespace {

// Equal temperament around note 69 at 440 Hz: 12 steps up doubles the frequency, so note 81 gives
// 880.
double midiToHz(int note) {
  return 440.0 * std::exp2((note - 69) / 12.0);
}

// Adds one note with a few harmonics and an attack/decay envelope.
void addNote(std::vector<float>& out, int sampleRate, double startSeconds, double seconds,
             double hz, double gain) {
  const size_t first = size_t(startSeconds * sampleRate);
  const size_t count = size_t(seconds * sampleRate);
  // A note that runs past the end of the track is cut off there, so callers need not shorten the
  // last one.
  for (size_t i = 0; i < count && first + i < out.size(); ++i) {
    const double t = double(i) / sampleRate;
    // Rises linearly over the first 10 ms, then decays to about 5% (e^-3) by the note's end, so
    // that neither edge clicks loudly.
    const double envelope = std::min(1.0, t / 0.01) * std::exp(-3.0 * t / seconds);
    double value = 0;
    for (int h = 1; h <= 4; ++h) {
      value += std::sin(2 * std::numbers::pi * hz * h * t) / (h * h);
    }
    out[first + i] += float(gain * envelope * value);
  }
}

}  // namespace

std::vector<float> synthesiseMusic(uint32_t seed, double seconds, int sampleRate) {
  // Melody, chords and noise draw from this engine in turn; reordering them or adding a draw
  // changes the track of every seed.
  std::mt19937 random(seed);
  std::vector<float> out(size_t(seconds * sampleRate), 0.0f);
  static constexpr int kScale[] = {0, 2, 4, 5, 7, 9, 11};
  std::uniform_int_distribution<int> degree(0, 13);
  std::uniform_real_distribution<double> length(0.12, 0.4);
  const int root = 57 + int(seed % 7);
  // Melody.
  for (double t = 0; t < seconds;) {
    const double noteSeconds = length(random);
    const int d = degree(random);
    // Degrees 7 to 13 are the scale's second octave: d = 9 gives 12 + kScale[2] = 16 semitones
    // above root + 12.
    const int note = root + 12 + 12 * (d / 7) + kScale[d % 7];
    // Each note rings 1.3 times its slot, so it overlaps the start of the next.
    addNote(out, sampleRate, t, noteSeconds * 1.3, midiToHz(note), 0.25);
    t += noteSeconds;
  }
  // Chords, one every two seconds, from a random progression.
  std::uniform_int_distribution<int> chordDegree(0, 6);
  for (double t = 0; t < seconds; t += 2.0) {
    const int d = chordDegree(random);
    for (int voice = 0; voice < 3; ++voice) {
      // Every other scale degree makes a triad; d = 6 with voice 2 gives step 10, which wraps to
      // kScale[3] an octave up.
      const int step = d + 2 * voice;
      const int note = root - 12 + 12 * (step / 7) + kScale[step % 7];
      addNote(out, sampleRate, t, 2.0, midiToHz(note), 0.12);
    }
  }
  // Percussive noise bursts on the beat.
  std::normal_distribution<double> noise(0.0, 1.0);
  for (double t = 0; t < seconds; t += 0.5) {
    const size_t first = size_t(t * sampleRate);
    for (size_t i = 0; i < size_t(0.03 * sampleRate) && first + i < out.size(); ++i) {
      out[first + i] += float(0.05 * noise(random) * std::exp(-double(i) / (0.008 * sampleRate)));
    }
  }
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::abs(v));
  // A silent or empty track stays as it is, which avoids dividing by zero.
  if (peak > 0) {
    for (float& v : out) v *= 0.8f / peak;
  }
  return out;
}

std::vector<float> interleave(const std::vector<float>& mono, uint32_t channelCount) {
  std::vector<float> out(mono.size() * channelCount);
  for (size_t i = 0; i < mono.size(); ++i) {
    for (uint32_t c = 0; c < channelCount; ++c) out[i * channelCount + c] = mono[i];
  }
  return out;
}

bool writeWav(const std::string& path, const std::vector<float>& mono, int sampleRate) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  auto put32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, file); };
  auto put16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, file); };
  const uint32_t dataBytes = uint32_t(mono.size() * 2);
  std::fwrite("RIFF", 1, 4, file);
  // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36.
  put32(36 + dataBytes);
  std::fwrite("WAVEfmt ", 1, 8, file);
  put32(16);
  put16(1);
  put16(1);
  put32(uint32_t(sampleRate));
  put32(uint32_t(sampleRate * 2));
  put16(2);
  put16(16);
  std::fwrite("data", 1, 4, file);
  put32(dataBytes);
  for (float v : mono) {
    // Clamping first keeps the rounded value within -32767 to 32767, so the cast to int16_t cannot
    // overflow.
    put16(uint16_t(int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f))));
  }
  return std::fclose(file) == 0;
}

}  // namespace kavlo::recognition::testing
