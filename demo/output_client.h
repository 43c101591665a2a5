// Client of kavlo-native-output-helper, as a host application uses it.
//
// The host starts the helper with "--display-id N" (and "--fullscreen" when wanted), optionally
// with KAVLO_NATIVE_FRAME_PROBE=1 in its environment for decoded-frame statistics, and talks JSON
// lines with it: commands on the helper's stdin ("state", "prepare", "raise", "close"), events on
// its stdout ("ready", "error", "close-request", "decoder-state", "raised", "raise-rejected",
// "cadence", "prepared", "prepare-error"). The helper ends when it gets "close".
//
// The pure functions build the commands and put events into words for the terminal; OutputClient
// owns the child process. All of it runs on the demo's main thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "child_process.h"
#include "common/result/result.h"

namespace kavlo::demo {

// What one deck plays, as the host declares it.
struct LayerInput {
  std::string path;
  std::string proxySha256;          // lowercase hex SHA-256 of the file, or ""
  double sourceFrameRate = 0;       // 0: not declared
  std::string sourceFrameRateMode;  // "cfr" for a constant frame rate; "" leaves it out
  double startSeconds = 0;
  std::optional<double> endSeconds;  // none: the helper loops 30 s from the start
};

struct StateInput {
  std::optional<LayerInput> layerA;
  std::optional<LayerInput> layerB;
  double crossfade = 0;  // 0 = deck A only, 1 = deck B only
  double transitionMs = 0;
  bool playing = true;
  bool blackout = false;
};

nlohmann::json layerObject(const LayerInput& layer);
nlohmann::json stateCommand(const StateInput& state);
nlohmann::json prepareCommand(const std::string& path);
nlohmann::json raiseCommand(const nlohmann::json& requestId);
nlohmann::json closeCommand();
// Whether the text can travel in a JSON line (valid UTF-8); a path that cannot is refused before
// it is sent.
bool isJsonText(const std::string& text);

// The "event" member, or "" when the value is no object or has none.
std::string eventName(const nlohmann::json& event);
// One line describing an event for the terminal, e.g.
//   "decoder-state: transition, 2 active decoders"
//   "cadence A (transition, complete): 2.08 s, 60.0 display callbacks/s, progress 1.00, ..."
std::string summarizeEvent(const nlohmann::json& event);

struct OutputLaunch {
  std::string executable;
  std::optional<long long> displayId;
  bool fullscreen = false;
  bool frameProbe = true;  // KAVLO_NATIVE_FRAME_PROBE=1
};

class OutputClient {
 public:
  // Starts the helper; fails with the reason when it cannot be started.
  Result<void> start(const OutputLaunch& launch);
  bool send(const nlohmann::json& command);
  // The next event within the timeout. A line that is not a JSON object is returned as an object
  // {"event":"", "line": ...} so the caller can report it; nothing on timeout or after the end.
  std::optional<nlohmann::json> nextEvent(Seconds timeout);
  bool ended() { return process_.stdoutExhausted(); }
  std::optional<ExitStatus> waitExit(Seconds timeout) { return process_.waitExit(timeout); }
  ExitStatus terminate() { return process_.terminate(Seconds(1)); }
  // Anything the helper wrote to stderr (it should write nothing there).
  std::vector<std::string> stderrLines();

 private:
  ChildProcess process_;
};

}  // namespace kavlo::demo
