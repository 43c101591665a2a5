// Plumbing of the recognition benchmark: running the real executables with a deadline and a
// memory ceiling, audio made with the ffmpeg and sox command-line tools, a file cache under the
// build folder, and small statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::bench {

double wallClock();

struct ProgramRun {
  int status = -1;        // exit status, or 128 + signal
  bool timedOut = false;  // killed at the deadline
  double wallSeconds = 0;
  double cpuSeconds = 0;           // user + system of the child
  double maxRssMegabytes = 0;      // from the kernel's accounting
  double maxRssAnonMegabytes = 0;  // sampled from /proc (private anonymous resident memory)
  std::string output;              // standard output
  std::vector<std::pair<double, std::string>> lines;  // stdout lines with their time since start
};

struct ProgramLimits {
  double timeoutSeconds = 600;
  double memoryMegabytes = 0;  // address-space ceiling; 0: none
  bool sampleMemory = false;   // sample /proc/PID/status every 20 ms
  // Returns true to end the program (SIGTERM) after reading a line.
  std::function<bool(const std::string&)> stopAfterLine;
};

// Runs argv (argv[0] found on PATH or given as a path) with extra environment entries; standard
// error goes to errPath (or /dev/null).
ProgramRun runProgram(const std::vector<std::string>& argv, const ProgramLimits& limits,
                      const std::vector<std::string>& environment = {},
                      const std::string& errPath = "");

// Mono float audio.
struct Audio {
  std::vector<float> samples;
  double rate = 16000;
  double seconds() const { return double(samples.size()) / rate; }
};

// Files, cached by key under one folder (created on first use).
class FileCache {
 public:
  explicit FileCache(std::string folder);
  const std::string& folder() const { return folder_; }
  std::string pathFor(const std::string& key, const std::string& extension) const;
  std::optional<Audio> readAudio(const std::string& key, double rate) const;
  void writeAudio(const std::string& key, const Audio& audio) const;

 private:
  std::string folder_;
};

uint64_t fnv1a(const std::string& text);
std::string hexKey(const std::string& text);

// A stretch of a file, decoded by ffmpeg to mono at `rate`; empty when it cannot be read.
Audio decodeWithFfmpeg(const std::string& path, double start, double seconds, double rate);
// The audio through sox effects (for example {"reverb", "50"}); empty on failure. The output keeps
// the input's rate; sox output longer than the input is cut to its length.
Audio soxEffects(const Audio& in, const std::vector<std::string>& effects,
                 const std::string& scratchFolder);
// Through the GSM 06.10 codec at 8 kHz and back.
Audio gsmRoundTrip(const Audio& in, const std::string& scratchFolder);
bool writeWav(const std::string& path, const Audio& audio);

// Adds pink noise (Paul Kellet's filter) at the given signal-to-noise ratio.
Audio addPinkNoise(const Audio& in, double snrDb, uint32_t seed);
// Adds `noise` (looped, from a seeded offset) at the given signal-to-noise ratio.
Audio addNoise(const Audio& in, const Audio& noise, double snrDb, uint32_t seed);
Audio firstSeconds(const Audio& in, double seconds);
Audio concatenate(const Audio& a, const Audio& b);

// Crowd babble: several synthetic voices (espeak-ng) at different pitches and speeds, mixed.
Audio makeBabble(const FileCache& cache, double seconds, double rate);

double median(std::vector<double> v);

// Runs work(i) for i in [0, count) on `threads` threads; stops starting new items after the
// deadline (wall clock) and returns how many were started.
size_t parallelFor(size_t count, int threads, double deadline,
                   const std::function<void(size_t)>& work);

std::vector<std::string> readLines(const std::string& path);

}  // namespace kavlo::bench
