// Client of kavlo-system-audio-helper, as a host application uses it.
//
// The helper takes no options and reads nothing. On standard output it writes one line
//   {"type":"ready","sampleRate":48000,"channels":2}
// once it listens to what the machine plays (or one {"type":"error","message":"..."} line and exit
// status 1 when it cannot), then a "frame" line about 30 times a second until it gets SIGTERM or
// SIGINT, after which it exits with status 0. Standard error carries "step=NAME" progress lines.
//
// SystemAudioClient starts it, waits for "ready", runs a reader thread that turns every frame into
// the terminal's level meter and keeps figures about the run, and ends it with SIGTERM.
// start/waitReady/stop are called from the main thread; the reader thread only touches the
// figures under their mutex and the Terminal.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/result/result.h"
#include "level_meter.h"
#include "terminal.h"

namespace kavlo::demo {

struct SystemAudioReady {
  double sampleRate = 0;
  unsigned channels = 0;
};

// The outcome of waiting for the first line.
struct SystemAudioStart {
  std::optional<SystemAudioReady> ready;
  std::string errorMessage;  // the helper's own "error" message, when it wrote one
  std::string problem;       // set when the helper did not behave (no line, bad line, crash)
};

// Parses the first line of the helper: "ready" or "error". Pure.
SystemAudioStart parseSystemAudioStart(const std::string& line);

struct SystemAudioFigures {
  uint64_t frames = 0;
  uint64_t firstBuffers = 0;
  uint64_t lastBuffers = 0;
  double peakEnergy = 0;
  std::vector<std::string> badLines;  // stdout lines that were no valid frame
};

class SystemAudioClient {
 public:
  explicit SystemAudioClient(Terminal& terminal) : terminal_(terminal) {}
  ~SystemAudioClient();

  // Starts the helper; fails with the reason when it cannot be started.
  Result<void> start(const std::string& executable);
  // Waits for the first stdout line (at most `timeout`); then, on "ready", starts the meter.
  SystemAudioStart waitReady(Seconds timeout);
  // Sends SIGTERM and waits for the exit; the meter line is removed. Nothing when the helper did
  // not end within the timeout (it is then killed).
  std::optional<ExitStatus> stop(Seconds timeout);
  // Waits for the helper to end by itself (after its "error" line); nothing on timeout.
  std::optional<ExitStatus> awaitExit(Seconds timeout) { return process_.waitExit(timeout); }
  SystemAudioFigures figures();
  // The helper's stderr lines so far (its "step=" diagnostics).
  std::vector<std::string> diagnostics();
  bool running() { return process_.running(); }

 private:
  void meterLoop();
  void collectDiagnostics();

  Terminal& terminal_;
  ChildProcess process_;
  std::thread meter_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards figures_ and diagnostics_
  SystemAudioFigures figures_;
  std::vector<std::string> diagnostics_;
};

}  // namespace kavlo::demo
