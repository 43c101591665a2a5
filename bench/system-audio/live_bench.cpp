// Measures the running helper against a PulseAudio server (PULSE_SERVER): tone-onset latency
// (first sample of a burst written to the sink -> first "frame" line that reflects it), the
// helper's CPU time over a minute of playback, and the time from SIGTERM to exit.
//   system_audio_live_bench HELPER [--sink NAME] [--bursts N] [--cpu-seconds S] [--signal-runs N]
#include <dirent.h>
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so that the helper and the recording shell inherit this process's
// environment, PULSE_SERVER included.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000;
constexpr size_t kChunkFrames = 120;  // 2.5 ms

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest-rank percentile: 25 values at p = 0.95 give ceil(23.75) = 24, so the 24th smallest. p
// must be above 0, because 0 wraps the index and the clamp then picks the largest. No values give
// NAN, which the reports print as it is.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// The helper as a child with its stdout read line by line and time-stamped on arrival.
class Helper {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  // If the pipe or the spawn fails, pid_ is -1 and started() is false. Callers check that before
  // they signal, since kill with -1 addresses every process it may reach.
  explicit Helper(const std::string& path) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. Otherwise read() would never see end of file
    // after the helper is gone, and the join in the destructor would hang. After a failed spawn
    // this also ends the reader at once.
    close(out[1]);
    fd_ = out[0];
    // Started in the constructor body, when the mutex, condition variable and line list declared
    // after reader_ already exist.
    reader_ = std::thread([this] { read(); });
  }
  // The order matters: killing the helper closes its end of the pipe, which lets the reader
  // finish, and the descriptor is closed only once no thread reads from it. A child already reaped
  // by signalAndWait is skipped, because its pid may belong to another process by then.
  ~Helper() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until a line containing `text` has arrived (after `from` lines); its index or -1.
  long waitFor(const std::string& text, size_t from, double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    long found = -1;
    // The predicate rescans from `from` at each wake-up, so a line that arrived before the call
    // counts too. closed_ ends the wait early when the helper's output ends, instead of using up
    // the whole timeout.
    changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text.find(text) != std::string::npos) {
          found = static_cast<long>(i);
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    // A copy, because the reader may still be appending while the caller goes through the lines.
    return lines_;
  }
  // Sends the signal and waits for the exit; wall time from the signal to the reaped exit.
  double signalAndWait(int signal, rusage* usage) {
    const auto sent = Clock::now();
    kill(pid_, signal);
    int status = 0;
    // wait4 also fills in the CPU use of this one child; usage may be null. It reaps the child, so
    // exited_ must be set and the pid not used again.
    wait4(pid_, &status, 0, usage);
    exited_ = true;
    return Ms(Clock::now() - sent);
  }

 private:
  void read() {
    // Holds the unfinished end of the last read: after "a\nb" the line "a" is stored and "b" waits
    // for its newline. Text without a final newline is dropped at end of file.
    std::string partial;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      // Taken before the lock, so waiting for the mutex does not add to the measured latency.
      // Lines that arrive in one read share this time.
      const auto now = Clock::now();
      partial.append(buffer, static_cast<size_t>(n));
      size_t end;
      std::lock_guard lock(mutex_);
      while ((end = partial.find('\n')) != std::string::npos) {
        lines_.push_back({now, partial.substr(0, end)});
        partial.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waitFor between its check and its sleep cannot miss it.
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  bool closed_ = false;
};

// A low-latency playback stream (10 ms target buffer) written in 2.5 ms chunks from its own
// thread: silence, or a 440 Hz sine at amplitude 0.5.
class Player {
 public:
  explicit Player(const std::string& sink) {
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, kRate, 2};
    // Sizes are in bytes, and -1 leaves the choice to the server. 10 ms is 480 frames of two
    // 4-byte floats, 3840 bytes; the 2.5 ms minimum request is 960 bytes, exactly one chunk of
    // play().
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(10000, &sampleFormat));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(2500, &sampleFormat));
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "kavlo-system-audio-bench", PA_STREAM_PLAYBACK, sink.c_str(),
                            "bench tone", &sampleFormat, nullptr, &attr, &error);
    if (stream_ == nullptr) std::fprintf(stderr, "playback: %s\n", pa_strerror(error));
  }
  ~Player() {
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  bool ok() const { return stream_ != nullptr; }

  // Writes `seconds` of sound; returns the time just after its first chunk was handed over.
  Clock::time_point play(double seconds, bool tone) {
    float chunk[kChunkFrames * 2];
    const size_t chunks = static_cast<size_t>(seconds * kRate / kChunkFrames);
    Clock::time_point first{};
    for (size_t c = 0; c < chunks; ++c) {
      for (size_t i = 0; i < kChunkFrames; ++i) {
        const float value =
            tone ? 0.5f * static_cast<float>(
                              std::sin(2 * M_PI * 440.0 * static_cast<double>(phase_) / kRate))
                 : 0.0f;
        chunk[2 * i] = chunk[2 * i + 1] = value;
        // Advances during silence and across calls too, so the sine follows one continuous time
        // line.
        ++phase_;
      }
      int error = 0;
      // Blocks while the server's buffer is full, which paces the loop: play() takes roughly as
      // long as the sound it writes, and the callers rely on that for their timing.
      pa_simple_write(stream_, chunk, sizeof chunk, &error);
      if (c == 0) first = Clock::now();
    }
    return first;
  }

 private:
  pa_simple* stream_ = nullptr;
  uint64_t phase_ = 0;
};

// A plain record stream on the sink's monitor reading 10 ms at a time, as the helper's fragments
// are: the capture floor that the helper's own latency sits on.
class Recorder {
 public:
  explicit Recorder(const std::string& sink) {
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, kRate, 2};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &sampleFormat));
    int error = 0;
    stream_ = pa_simple_new(nullptr, "kavlo-system-audio-bench", PA_STREAM_RECORD,
                            (sink + ".monitor").c_str(), "bench floor", &sampleFormat, nullptr,
                            &attr, &error);
    // Without a stream no thread starts; onsets() then stays empty and the comparison figures come
    // out as NAN.
    if (stream_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  // The flag is checked between reads, so the join waits for the read in progress. The stream is
  // freed last because the thread uses it.
  ~Recorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_ != nullptr) pa_simple_free(stream_);
  }
  // Arrival times of the 10 ms reads whose peak exceeds 0.05 after silence.
  std::vector<Clock::time_point> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  void run() {
    // 480 frames of two channels, the same 10 ms as fragsize.
    float buffer[480 * 2];
    bool loud = false;
    while (!stop_) {
      int error = 0;
      if (pa_simple_read(stream_, buffer, sizeof buffer, &error) < 0) return;
      float peak = 0;
      for (float x : buffer) peak = std::max(peak, std::fabs(x));
      // Only the step from quiet to loud is recorded, so a burst counts once however many reads it
      // spans. 10 ms holds 4.4 cycles of the 440 Hz tone, so a read inside a burst contains full
      // peaks and does not look quiet.
      if (peak > 0.05f && !loud) {
        std::lock_guard lock(mutex_);
        onsets_.push_back(Clock::now());
      }
      loud = peak > 0.05f;
    }
  }
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> onsets_;
};

// For each onset, the delay to the first event time in [onset, next onset); ms.
std::vector<double> Delays(const std::vector<Clock::time_point>& onsets,
                           const std::vector<Clock::time_point>& events) {
  std::vector<double> delays;
  for (size_t b = 0; b < onsets.size(); ++b) {
    const auto end = b + 1 < onsets.size() ? onsets[b + 1] : Clock::time_point::max();
    for (const auto& at : events) {
      if (at >= onsets[b] && at < end) {
        delays.push_back(Ms(at - onsets[b]));
        break;
      }
    }
  }
  return delays;
}

// CPU seconds (user + system) of each thread of a running process, by thread name.
std::string ThreadCpu(pid_t pid) {
  std::string report;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return report;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::FILE* stat = std::fopen((tasks + "/" + entry->d_name + "/stat").c_str(), "r");
    // A thread can end between the directory listing and this open; it is then left out.
    if (stat == nullptr) continue;
    char line[1024] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    line[n] = 0;
    const char* open = std::strchr(line, '(');
    // The last parenthesis, because a thread name may itself contain spaces or parentheses. The
    // fields are counted from two characters after it, where the state letter stands.
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr) continue;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state, then 10 more before utime (14th) and stime (15th).
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2) {
      continue;
    }
    char buffer[128];
    // With 100 ticks per second, utime 12 and stime 3 print as 0.15 s; shorter use is lost in the
    // tick size.
    std::snprintf(buffer, sizeof buffer, "%s%.*s %.2f s", report.empty() ? "" : ", ",
                  static_cast<int>(close - open - 1), open + 1,
                  static_cast<double>(utime + stime) / tick);
    report += buffer;
  }
  closedir(dir);
  return report;
}

// Lines without an energy field give -1, which is below the loudness threshold. 9 is the length of
// the searched key, so atof starts at the number.
double FrameEnergy(const std::string& line) {
  const auto at = line.find("\"energy\":");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + 9);
}

void ToneOnset(const std::string& helperPath, const std::string& sink, int bursts) {
  Player player(sink);
  if (!player.ok()) return;
  player.play(0.5, false);
  Helper helper(helperPath);
  if (!helper.started() || helper.waitFor("\"frame\"", 0, 5) < 0) {
    std::printf("tone onset: the helper did not start\n");
    return;
  }
  Recorder floor(sink);
  // Gives the recorder's new stream time to settle before the first burst.
  player.play(0.5, false);
  std::vector<Clock::time_point> onsets;
  for (int b = 0; b < bursts; ++b) {
    // The gap brings the level back down, so that the recorder sees a fresh quiet-to-loud step for
    // the next burst. Onsets are about 450 ms apart, which is also the window Delays searches for
    // all but the last.
    player.play(0.3, false);
    onsets.push_back(player.play(0.15, true));
  }
  // Leaves the last burst time to come through before the helper is stopped.
  player.play(0.3, false);
  helper.signalAndWait(SIGTERM, nullptr);
  std::vector<Clock::time_point> loudFrames;
  for (const auto& line : helper.lines()) {
    // Every loud frame is kept, not just the first of a burst; Delays picks the first one after
    // each onset.
    if (FrameEnergy(line.text) > 0.05) loudFrames.push_back(line.at);
  }
  const std::vector<double> latencies = Delays(onsets, loudFrames);
  const std::vector<double> floorLatencies = Delays(onsets, floor.onsets());
  std::printf(
      "tone onset latency: %zu of %d bursts seen, median %.1f ms, p95 %.1f ms, "
      "min %.1f ms, max %.1f ms (goal: median <= 30 ms)\n",
      latencies.size(), bursts, Percentile(latencies, 0.5), Percentile(latencies, 0.95),
      Percentile(latencies, 0.0001), Percentile(latencies, 1));
  std::printf(
      "  side by side, a plain 10 ms record stream on the same monitor: median %.1f ms, "
      "p95 %.1f ms (%zu bursts); the helper adds its publish wait (0 to 33 ms)\n",
      Percentile(floorLatencies, 0.5), Percentile(floorLatencies, 0.95), floorLatencies.size());
}

void CpuOverPlayback(const std::string& helperPath, const std::string& sink, double seconds) {
  Player player(sink);
  if (!player.ok()) return;
  Helper helper(helperPath);
  if (!helper.started() || helper.waitFor("\"ready\"", 0, 5) < 0) {
    std::printf("cpu: the helper did not start\n");
    return;
  }
  // Side by side: parec recording the same monitor in 10 ms fragments, discarding the audio.
  pid_t parec = -1;
  {
    // exec replaces the shell with parec, so the spawned pid is parec's own: SIGTERM reaches it
    // directly and wait4 reports its CPU time.
    const std::string command = "exec parec -d " + sink +
                                ".monitor --latency-msec=10 --raw --format=float32le "
                                "--rate=48000 --channels=2 >/dev/null 2>&1";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>(command.c_str()), nullptr};
    if (posix_spawn(&parec, "/bin/sh", nullptr, nullptr, argv, environ) != 0) parec = -1;
  }
  const auto began = Clock::now();
  player.play(seconds, true);
  // Must come before the signal, since the /proc entry disappears once the helper has been reaped.
  const std::string threads = ThreadCpu(helper.pid());
  rusage usage{};
  helper.signalAndWait(SIGTERM, &usage);
  rusage parecUsage{};
  if (parec > 0) {
    kill(parec, SIGTERM);
    int status = 0;
    wait4(parec, &status, 0, &parecUsage);
  }
  const double wall = Ms(Clock::now() - began) / 1000;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  size_t frames = 0;
  for (const auto& line : helper.lines())
    frames += line.text.find("\"frame\"") != std::string::npos;
  // For example, 0.15 s of CPU over 60 s of wall time is 0.15 s per minute and 0.25 % of a core;
  // the 0.3 % goal allows 0.18 s per minute.
  std::printf(
      "cpu over %.0f s of playback: user %.3f s + sys %.3f s = %.3f s per minute, "
      "%.3f %% of one core (goal <= 0.3 %%); %.1f frames/s\n",
      wall, static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec * 1e-6,
      static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec * 1e-6, cpu * 60 / wall,
      100 * cpu / wall, static_cast<double>(frames) / wall);
  std::printf("  by thread (clock ticks): %s\n", threads.c_str());
  const double parecCpu =
      static_cast<double>(parecUsage.ru_utime.tv_sec + parecUsage.ru_stime.tv_sec) +
      static_cast<double>(parecUsage.ru_utime.tv_usec + parecUsage.ru_stime.tv_usec) * 1e-6;
  if (parec > 0) {
    std::printf(
        "  side by side, parec on the same monitor at 10 ms: %.3f s per minute, %.3f %% "
        "of one core; helper / parec = %.2f\n",
        parecCpu * 60 / wall, 100 * parecCpu / wall, cpu / parecCpu);
  }
}

// Each run starts a new helper and waits for its first frame, so the signal meets one that is
// already publishing. Runs that do not get that far are skipped, so the printed count can be below
// the number asked for.
void SignalToExit(const std::string& helperPath, int runs) {
  std::vector<double> term;
  for (int r = 0; r < runs; ++r) {
    Helper helper(helperPath);
    if (!helper.started() || helper.waitFor("\"frame\"", 0, 5) < 0) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    term.push_back(helper.signalAndWait(r % 2 == 0 ? SIGTERM : SIGINT, nullptr));
  }
  std::printf(
      "signal to exit (SIGTERM and SIGINT alternating): %zu runs, median %.1f ms, "
      "p95 %.1f ms, max %.1f ms\n",
      term.size(), Percentile(term, 0.5), Percentile(term, 0.95), Percentile(term, 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s HELPER [--sink NAME] [--bursts N] [--cpu-seconds S] "
                 "[--signal-runs N]\n",
                 argv[0]);
    return 2;
  }
  const std::string helper = argv[1];
  std::string sink = "kavlo_out";
  int bursts = 25;
  double cpuSeconds = 60;
  int signalRuns = 20;
  // Options are read in pairs. Unknown names are skipped together with their value, and a last
  // option without a value is ignored. A count that is not a number becomes 0 through atoi.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--sink") sink = argv[i + 1];
    if (option == "--bursts") bursts = std::atoi(argv[i + 1]);
    if (option == "--cpu-seconds") cpuSeconds = std::atof(argv[i + 1]);
    if (option == "--signal-runs") signalRuns = std::atoi(argv[i + 1]);
  }
  // The measurements run one after another, each with its own helper stopped before the next
  // begins, so they do not compete for CPU. Failures are only printed; the exit status stays 0.
  ToneOnset(helper, sink, bursts);
  SignalToExit(helper, signalRuns);
  CpuOverPlayback(helper, sink, cpuSeconds);
  return 0;
}
