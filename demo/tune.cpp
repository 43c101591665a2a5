/*
 * Synthesizes a repeatable stereo tune, writes 16-bit PCM WAV files and plays a file through
 * paplay. TunePlayer holds at most one paplay process: start replaces it, and tick, which its
 * owner has to call regularly, notices the exit and either replays the file, stops, or records a
 * failure.
 */
#include "tune.h"

#include <cmath>
#include <cstdint>
#include <fstream>

namespace kavlo::demo {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Equal temperament: 0 gives 440 Hz, -12 gives 220 Hz.
double noteHz(int semitonesFromA4) {
  return 440.0 * std::pow(2.0, semitonesFromA4 / 12.0);
}

// A tone with a few harmonics and a plucked envelope, added into `out` (interleaved stereo).
void addNote(std::vector<float>& out, int sampleRate, double startSeconds, double lengthSeconds,
             double hz, double gain, double pan) {
  size_t first = static_cast<size_t>(startSeconds * sampleRate);
  size_t count = static_cast<size_t>(lengthSeconds * sampleRate);
  size_t frames = out.size() / 2;
  // Notes running past the end of the buffer are cut off.
  for (size_t i = 0; i < count && first + i < frames; ++i) {
    double t = double(i) / sampleRate;
    // Ramps of 10 ms up and 30 ms down avoid clicks at the note's edges.
    double attack = std::fmin(1.0, t / 0.01);
    double release = std::fmin(1.0, (lengthSeconds - t) / 0.03);
    double envelope = attack * std::fmax(0.0, release) * std::exp(-3.0 * t);
    double phase = 2 * kPi * hz * t;
    double s = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
    double v = gain * envelope * s;
    // A pan of -0.2 gives 1.2 times the level left and 0.8 times right.
    out[2 * (first + i)] += static_cast<float>(v * (1 - pan));
    out[2 * (first + i) + 1] += static_cast<float>(v * (1 + pan));
  }
}

void putLe(std::ofstream& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::vector<float> synthesizeTune(int sampleRate, double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * sampleRate) * 2, 0.0f);
  // A pentatonic melody from a small linear congruential sequence: varied, yet the same each run.
  const int scale[] = {0, 3, 5, 7, 10, 12, 15, 17};
  uint32_t state = 20261218;
  const double step = 0.25;
  for (int n = 0; n * step < seconds; ++n) {
    // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence well defined.
    state = state * 1664525u + 1013904223u;
    int degree = static_cast<int>((state >> 24) % 8);
    // A double-length note (0.5 s) overlaps the next one.
    double length = (state >> 16) % 3 == 0 ? 2 * step : step;
    addNote(out, sampleRate, n * step, length, noteHz(scale[degree] - 5), 0.18, -0.2);
    if (n % 4 == 0) {
      // Offsets -29 to -19, about 82 to 147 Hz; one such note starts each second and lasts 1 s.
      int bass = scale[(state >> 8) % 5] - 29;
      addNote(out, sampleRate, n * step, 4 * step, noteHz(bass), 0.16, 0.2);
    }
  }
  // Overlapping notes add up and may leave the range.
  for (float& v : out) v = std::fmax(-1.0f, std::fmin(1.0f, v));
  return out;
}

Result<void> writeWav(const std::string& path, const std::vector<float>& interleaved,
                      int sampleRate, int channels) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return makeError(path + ": cannot be written");
  uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out the file's first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
  // for the data header make 36.
  putLe(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  putLe(out, 16, 4);
  putLe(out, 1, 2);  // PCM
  putLe(out, static_cast<uint32_t>(channels), 2);
  putLe(out, static_cast<uint32_t>(sampleRate), 4);
  putLe(out, static_cast<uint32_t>(sampleRate * channels * 2), 4);
  putLe(out, static_cast<uint32_t>(channels * 2), 2);
  putLe(out, 16, 2);
  out.write("data", 4);
  putLe(out, dataBytes, 4);
  for (float v : interleaved) {
    auto s = static_cast<int16_t>(std::lround(std::fmax(-1.0f, std::fmin(1.0f, v)) * 32767));
    putLe(out, static_cast<uint16_t>(s), 2);
  }
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) return makeError(path + ": write failed");
  return {};
}

Result<void> TunePlayer::start(const std::string& file, const std::string& sink, bool loop) {
  stop();
  file_ = file;
  sink_ = sink;
  loop_ = loop;
  failure_.reset();
  return spawn();
}

// On failure process_ is empty again, so tick has nothing to poll.
Result<void> TunePlayer::spawn() {
  LaunchOptions request = helperLaunch("paplay");
  if (!sink_.empty()) request.args = {"--device", sink_};
  request.args.push_back(file_);
  process_.emplace();
  Result<void> started = process_->start(request);
  if (!started) {
    process_.reset();
    return started;
  }
  process_->closeStdin();
  return {};
}

void TunePlayer::tick() {
  if (!process_) return;
  std::optional<ExitStatus> status = process_->waitExit(Seconds(0));
  if (!status) return;
  if (!status->exited || status->code != 0) {
    if (!failure_) {
      std::string reason = process_->readStderrLine(Seconds(0.1)).value_or("");
      failure_ = "paplay ended with " + describe(*status) + (reason.empty() ? "" : ": " + reason);
    }
    // Not restarted, even with loop_, so a failing paplay is not launched over and over.
    process_.reset();
    return;
  }
  process_.reset();
  if (!loop_) return;
  Result<void> restarted = spawn();
  if (!restarted) failure_ = restarted.error().message;
}

void TunePlayer::stop() {
  if (process_) process_->terminate(Seconds(1));
  process_.reset();
}

}  // namespace kavlo::demo
