/*
 * Runs external programs under limits and builds the benchmark's audio on top of that. Decoding,
 * sox effects, the GSM round trip and the synthetic voices go through runProgram, which collects
 * standard output in memory; fromBytes then turns such raw float bytes into Audio. Failures come
 * back as values instead of exceptions: a status other than 0, an empty Audio that still carries
 * its rate, or an empty optional. Noise mixing is done in process and is seeded. FileCache keeps
 * audio under hashed names, and makeBabble uses it to avoid synthesising the same crowd twice.
 */
#include "bench/recognition/bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace kavlo::bench {

// Seconds on the monotonic clock, so differences survive a change of the system time. The value is
// not a time of day; deadlines handed to parallelFor must be on this same scale.
double wallClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

namespace {

// The text after the 8 characters of "RssAnon:" is a count in kB, so "RssAnon: 2048 kB" gives 2.0.
// A process that has gone, or whose status lacks the line, gives 0, which the caller's running
// maximum ignores.
double rssAnonMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8) / 1024.0;
  }
  return 0;
}

}  // namespace

// Forks, waits for the exec, then loops over sampling memory, draining the pipe, reaping the child
// and checking the deadline until wait4 returns the child. If a pipe or the fork fails, the run
// comes back with its initial status of -1. A program that cannot be executed shows up as status
// 127 instead.
ProgramRun runProgram(const std::vector<std::string>& argv, const ProgramLimits& limits,
                      const std::vector<std::string>& environment, const std::string& errPath) {
  ProgramRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  // Closed by the child's exec: until then the child is a copy of this process, whose memory
  // must not be sampled as the program's.
  int execed[2];
  if (pipe2(execed, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  // Taken before the fork, so the wall time and the line times include process creation and
  // loading.
  const double start = wallClock();
  const pid_t pid = fork();
  if (pid == 0) {
    close(execed[0]);
    // Set between fork and exec, so the ceiling binds the child and leaves the benchmark itself
    // alone. Soft and hard limit are equal, so an unprivileged program cannot raise it again.
    if (limits.memoryMegabytes > 0) {
      const rlim_t bytes = rlim_t(limits.memoryMegabytes * 1024 * 1024);
      const rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int err =
        open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err, 2);
    close(out[0]);
    close(out[1]);
    // putenv keeps the pointer instead of copying the text. That holds here because the strings
    // live in the child's copy of the caller's vector until exec replaces the process.
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when exec fails. _exit skips the exit handlers and stdio buffers inherited from the
    // parent, which would otherwise run or be flushed a second time.
    _exit(127);
  }
  // The parent must drop its write ends: while it held them, reads on out would not reach end of
  // file and the read on execed would block for good.
  close(out[1]);
  close(execed[1]);
  if (pid < 0) {
    close(out[0]);
    close(execed[0]);
    return run;
  }
  // Returns once the child has exec'd (or exited without exec).
  for (char byte; read(execed[0], &byte, 1) < 0 && errno == EINTR;) {
  }
  close(execed[0]);
  // Non-blocking, so the inner read loop can empty the pipe and return to the deadline check when
  // the program is merely quiet.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string pending;
  bool open = true, stopped = false;
  int status = 0;
  rusage usage{};
  for (;;) {
    // Sampled once per turn of the loop, which lasts about 20 ms when there is no output, so a
    // shorter peak can be missed.
    if (limits.sampleMemory)
      run.maxRssAnonMegabytes = std::max(run.maxRssAnonMegabytes, rssAnonMegabytes(pid));
    if (open) {
      pollfd p{out[0], POLLIN, 0};
      poll(&p, 1, 20);
      char buffer[65536];
      for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
          run.output.append(buffer, size_t(n));
          pending.append(buffer, size_t(n));
          // A read may end inside a line, so the remainder waits in pending for the next one.
          // After "ab\ncd" the line "ab" is recorded and "cd" stays until its newline arrives; a
          // final line without a newline is in output but not in lines.
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            run.lines.emplace_back(wallClock() - start, line);
            // The stopped flag keeps SIGTERM to one sending and stops further calls of the
            // callback. The loop carries on, so output written during shutdown is still collected
            // and the time limit still applies.
            if (!stopped && limits.stopAfterLine && limits.stopAfterLine(line)) {
              kill(pid, SIGTERM);
              stopped = true;
            }
          }
          continue;
        }
        if (n == 0) open = false;
        break;
      }
    } else {
      usleep(20000);
    }
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    // The loop does not end here: after SIGKILL a later turn still has to reap the child, which
    // also fills in status and usage.
    if (wallClock() - start > limits.timeoutSeconds && !run.timedOut) {
      run.timedOut = true;
      kill(pid, SIGKILL);
    }
  }
  // Whatever the pipe still holds.
  for (char buffer[65536];;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, size_t(n));
  }
  close(out[0]);
  run.wallSeconds = wallClock() - start;
  // A program ended by SIGKILL (9) reports 137 and one ended by SIGTERM (15) reports 143, so a run
  // stopped through stopAfterLine can have a nonzero status.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  run.maxRssMegabytes = double(usage.ru_maxrss) / 1024.0;
  return run;
}

// Xors in one byte at a time and multiplies, wrapping modulo 2^64. Cached file names derive from
// the result, so changing either constant orphans existing cache entries.
uint64_t fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Zero padding gives 16 digits for each hash; the buffer's 17th byte is for the terminator.
std::string hexKey(const std::string& text) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", (unsigned long long)fnv1a(text));
  return buffer;
}

FileCache::FileCache(std::string folder) : folder_(std::move(folder)) {
  // mkdir makes just the last path component, so the parent must exist. An existing folder is left
  // as it is.
  mkdir(folder_.c_str(), 0755);
}

std::string FileCache::pathFor(const std::string& key, const std::string& extension) const {
  return folder_ + "/" + hexKey(key) + extension;
}

// Opening at the end yields the size: 64000 bytes become 16000 samples. The file stores no rate,
// so the caller's is taken on trust and has to be part of the key if it can vary.
std::optional<Audio> FileCache::readAudio(const std::string& key, double rate) const {
  std::ifstream in(pathFor(key, ".f32"), std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const auto bytes = size_t(in.tellg());
  Audio audio;
  audio.rate = rate;
  audio.samples.resize(bytes / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(audio.samples.data()), std::streamsize(bytes));
  if (!in) return std::nullopt;
  return audio;
}

// Writes to a scratch file and renames it into place, so a concurrent reader finds either no entry
// or a complete one. Process id and thread hash keep simultaneous writers of one key apart.
void FileCache::writeAudio(const std::string& key, const Audio& audio) const {
  const std::string path = pathFor(key, ".f32");
  const std::string scratch =
      path + ".part" + std::to_string(getpid()) + "-" +
      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  {
    std::ofstream out(scratch, std::ios::binary);
    out.write(reinterpret_cast<const char*>(audio.samples.data()),
              std::streamsize(audio.samples.size() * sizeof(float)));
    if (!out) return;
  }
  std::rename(scratch.c_str(), path.c_str());
}

namespace {

std::string fixed(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", v);
  return buffer;
}

// Bytes that do not fill a whole float are dropped: 10 bytes give 2 samples. The floats are taken
// in the host's byte order.
Audio fromBytes(const std::string& bytes, double rate) {
  Audio audio;
  audio.rate = rate;
  audio.samples.resize(bytes.size() / sizeof(float));
  std::memcpy(audio.samples.data(), bytes.data(), audio.samples.size() * sizeof(float));
  return audio;
}

// The process id separates concurrent benchmark processes, and the atomic counter separates
// threads and calls within one.
std::string scratchName(const std::string& folder, const char* what) {
  static std::atomic<int> counter{0};
  return folder + "/scratch-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + what;
}

bool writeRaw(const std::string& path, const Audio& audio) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(audio.samples.data()),
            std::streamsize(audio.samples.size() * sizeof(float)));
  return bool(out);
}

}  // namespace

// Placing -ss and -t before -i applies them to the input, so ffmpeg seeks instead of decoding
// everything before start.
Audio decodeWithFfmpeg(const std::string& path, double start, double seconds, double rate) {
  ProgramLimits limits;
  limits.timeoutSeconds = 120;
  const ProgramRun run =
      runProgram({"ffmpeg", "-nostdin", "-v", "error", "-ss", fixed(start), "-t", fixed(seconds),
                  "-i", path, "-ac", "1", "-ar", std::to_string(int(rate)), "-f", "f32le", "-"},
                 limits);
  if (run.status != 0) return Audio{{}, rate};
  return fromBytes(run.output, rate);
}

Audio soxEffects(const Audio& in, const std::vector<std::string>& effects,
                 const std::string& scratchFolder) {
  const std::string input = scratchName(scratchFolder, ".f32");
  if (!writeRaw(input, in)) return Audio{{}, in.rate};
  // The input is headerless, so its format, rate and channel count must precede its name. Effects
  // follow the output "-", which is where sox expects them.
  std::vector<std::string> argv = {"sox", "-q", "-t",  "f32", "-r",  std::to_string(int(in.rate)),
                                   "-c",  "1",  input, "-t",  "f32", "-"};
  argv.insert(argv.end(), effects.begin(), effects.end());
  ProgramLimits limits;
  limits.timeoutSeconds = 120;
  const ProgramRun run = runProgram(argv, limits);
  std::remove(input.c_str());
  if (run.status != 0) return Audio{{}, in.rate};
  Audio out = fromBytes(run.output, in.rate);
  if (out.samples.size() > in.samples.size()) out.samples.resize(in.samples.size());
  return out;
}

Audio gsmRoundTrip(const Audio& in, const std::string& scratchFolder) {
  const std::string input = scratchName(scratchFolder, ".f32");
  const std::string coded = scratchName(scratchFolder, ".gsm");
  if (!writeRaw(input, in)) return Audio{{}, in.rate};
  ProgramLimits limits;
  limits.timeoutSeconds = 120;
  const std::string rate = std::to_string(int(in.rate));
  const ProgramRun encode = runProgram(
      {"sox", "-q", "-t", "f32", "-r", rate, "-c", "1", input, "-r", "8000", coded}, limits);
  // Starts with status -1, so a failed encode skips decoding and still ends in the empty result,
  // after both scratch files are removed.
  ProgramRun decode;
  if (encode.status == 0) {
    decode = runProgram({"sox", "-q", coded, "-t", "f32", "-r", rate, "-"}, limits);
  }
  std::remove(input.c_str());
  std::remove(coded.c_str());
  if (decode.status != 0) return Audio{{}, in.rate};
  Audio out = fromBytes(decode.output, in.rate);
  if (out.samples.size() > in.samples.size()) out.samples.resize(in.samples.size());
  return out;
}

bool writeWav(const std::string& path, const Audio& audio) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = uint32_t(audio.samples.size() * sizeof(float));
  out.write("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
  // the data header make 36. For 16000 samples the data is 64000 bytes and this field 64036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(uint32_t(audio.rate));
  u32(uint32_t(audio.rate) * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(audio.samples.data()), bytes);
  return bool(out);
}

namespace {

// Mean square; the divisor is at least 1, so an empty vector gives 0 instead of a division by
// zero.
double power(const std::vector<float>& v) {
  double sum = 0;
  for (float s : v) sum += double(s) * s;
  return sum / double(std::max<size_t>(1, v.size()));
}

// Scales the noise so that the power ratio matches snrDb. With signal power 0.04, noise power 1
// and 20 dB, gain is sqrt(0.04 / 100) = 0.02. The noise must be at least as long as the input;
// silent noise returns the input unchanged, and sums are not clipped.
Audio mixAt(const Audio& in, const std::vector<float>& noise, double snrDb) {
  Audio out = in;
  const double noisePower = power(noise);
  if (noisePower <= 0) return out;
  const float gain =
      float(std::sqrt(power(in.samples) / (noisePower * std::pow(10.0, snrDb / 10))));
  for (size_t i = 0; i < out.samples.size(); ++i) out.samples[i] += gain * noise[i];
  return out;
}

}  // namespace

Audio addPinkNoise(const Audio& in, double snrDb, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> white(0, 1);
  std::vector<float> noise(in.samples.size());
  float b0 = 0, b1 = 0, b2 = 0;
  // Three one-pole low-pass filters with different corners plus some direct white noise
  // approximate the pink slope. The overall level is irrelevant, since mixAt measures the power
  // and rescales.
  for (float& n : noise) {
    const float w = white(random);
    b0 = 0.99765f * b0 + w * 0.0990460f;
    b1 = 0.96300f * b1 + w * 0.2965164f;
    b2 = 0.57000f * b2 + w * 1.0526913f;
    n = b0 + b1 + b2 + w * 0.1848f;
  }
  return mixAt(in, noise, snrDb);
}

// Samples are paired without resampling, so both inputs need the same rate. The level is measured
// on the stretch actually used, not on the whole recording. The early return also protects the
// modulo from a zero size.
Audio addNoise(const Audio& in, const Audio& noise, double snrDb, uint32_t seed) {
  if (noise.samples.empty()) return in;
  std::mt19937 random(seed);
  size_t at = random() % noise.samples.size();
  std::vector<float> part(in.samples.size());
  for (float& s : part) {
    s = noise.samples[at];
    at = (at + 1) % noise.samples.size();
  }
  return mixAt(in, part, snrDb);
}

Audio firstSeconds(const Audio& in, double seconds) {
  Audio out = in;
  out.samples.resize(std::min(in.samples.size(), size_t(seconds * in.rate)));
  return out;
}

Audio concatenate(const Audio& a, const Audio& b) {
  Audio out = a;
  out.samples.insert(out.samples.end(), b.samples.begin(), b.samples.end());
  return out;
}

// The fixed seed makes the sentences, offsets and levels repeatable. The key covers duration and
// rate but not texts or voices, so changing those needs a new version in the key, or old cached
// audio keeps being returned.
Audio makeBabble(const FileCache& cache, double seconds, double rate) {
  const std::string key = "babble v1 " + fixed(seconds) + " " + fixed(rate);
  if (auto cached = cache.readAudio(key, rate)) return *cached;
  static const char* texts[] = {
      "so I told him we would meet at the bar after the second set, and he just laughed",
      "have you seen where the coats went, I left mine by the stairs an hour ago",
      "this is the one they played last week, the crowd went completely wild for it",
      "two more please, and whatever she is having, thanks, keep the change",
      "no, the other door, the one behind the stage where the lights are",
      "we should get closer to the front before the next track starts",
      "I can hardly hear you, say it again, louder, what did you say",
      "the train home leaves at three, so we have plenty of time tonight"};
  struct Voice {
    const char* name;
    int pitch;
    int wordsPerMinute;
  };
  static const Voice voices[] = {{"en-us", 30, 150},    {"en-gb", 70, 175},
                                 {"en-us+f2", 60, 160}, {"en-gb+m3", 20, 140},
                                 {"en-us+f4", 85, 190}, {"en-gb-scotland", 45, 165},
                                 {"en-us+m7", 35, 200}, {"en-gb+f3", 75, 145}};
  std::vector<float> mix(size_t(seconds * rate), 0.0f);
  std::mt19937 random(7);
  int made = 0;
  for (const Voice& v : voices) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += std::string(texts[random() % 8]) + ". ";
    const std::string wav = cache.pathFor(key + v.name, ".wav");
    ProgramLimits limits;
    limits.timeoutSeconds = 120;
    const ProgramRun speak = runProgram({"espeak-ng", "-v", v.name, "-p", std::to_string(v.pitch),
                                         "-s", std::to_string(v.wordsPerMinute), "-w", wav, text},
                                        limits);
    if (speak.status != 0) continue;
    // The huge duration simply means the whole file.
    const Audio voice = decodeWithFfmpeg(wav, 0, 1e6, rate);
    std::remove(wav.c_str());
    if (voice.samples.empty()) continue;
    // Each voice starts somewhere else, loops, and has its own level.
    size_t at = random() % voice.samples.size();
    // Levels run from 0.5 to 1.49. The sum is not normalised, so samples can exceed 1.
    const float gain = 0.5f + float(random() % 100) / 100.0f;
    for (float& s : mix) {
      s += gain * voice.samples[at];
      at = (at + 1) % voice.samples.size();
    }
    ++made;
  }
  // If no voice could be made the result is empty and is not cached, so a later call tries again.
  Audio babble{made > 0 ? std::move(mix) : std::vector<float>{}, rate};
  if (made > 0) cache.writeAudio(key, babble);
  return babble;
}

// Sorts its own copy. An even count averages the middle two: 1, 3, 4, 10 gives 3.5.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Threads claim indices from a shared counter, so the items started are exactly the first ones, 0
// up to the returned count. The deadline is an absolute wallClock value, checked before claiming;
// an item under way runs to its end. work is called concurrently and must cope with that.
size_t parallelFor(size_t count, int threads, double deadline,
                   const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> started{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(1, threads); ++t) {
    pool.emplace_back([&] {
      for (;;) {
        if (wallClock() > deadline) return;
        const size_t i = next++;
        if (i >= count) return;
        ++started;
        work(i);
      }
    });
  }
  // The threads refer to this function's locals, so they have to end before it returns.
  for (auto& t : pool) t.join();
  return std::min(count, started.load());
}

// Empty lines are skipped, so positions in the result need not match the file. A file that cannot
// be opened gives an empty list.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace kavlo::bench
