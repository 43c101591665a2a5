// Client of kavlo-shazamkit-helper (music recognition), as a host application uses it, and of the
// catalog tool kavlo-recognition-catalog that fills the catalog the helper matches against.
//
// The helper reads nothing; its options are "--status" (report microphone availability and
// authorisation, then exit 0), "--duration SECONDS" (how long to listen; default 1800) and
// "--once" (exit after the first match). The catalog is the SQLite file named by
// KAVLO_RECOGNITION_CATALOG. Its stdout lines are JSON objects with a "type":
//   {"type":"status","available":true,"authorizationStatus":"authorized"}
//   {"type":"ready","channels":2,"sampleRate":48000}
//   {"type":"match","title":"...","artist":"...","matchOffsetSeconds":1.2,...}
//   {"type":"no-match","error":""}
//   {"type":"stopped"}                          after the deadline; exit status 0
//   {"type":"error","message":"..."}            exit status 1 (audio failed) or 2 (no permission)
// A host ends a listening run by its deadline; the demo does the same and waits for "stopped".
// Everything here runs on the demo's main thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/result/result.h"

namespace kavlo::demo {

// One line describing a recognition line for the terminal, e.g.
//   "match: \"Kavlo Demo Tune\" by kavlo-demo at 2.41 s (skew +0.000, confidence 0.93)"
std::string summarizeRecognitionLine(const nlohmann::json& line);

struct StatusResult {
  std::optional<std::string> authorizationStatus;  // set when a valid status line came
  std::string problem;                             // set when the helper did not behave
  std::string line;                                // the line as written
};
StatusResult queryStatus(const std::string& executable, Seconds timeout);

// Adds the file to the catalog at catalogPath; fails with the reason.
Result<void> addToCatalog(const std::string& catalogTool, const std::string& catalogPath,
                          const std::string& file, const std::string& title,
                          const std::string& artist);

struct ListenResult {
  std::optional<nlohmann::json> ready;
  std::vector<nlohmann::json> matches;
  int noMatches = 0;
  bool stopped = false;
  std::string errorMessage;  // the helper's own "error" line
  std::optional<ExitStatus> exit;
  std::string problem;  // set when the helper did not behave as its protocol says
};

// Runs one listening run of `durationSeconds` against the catalog. onReady is called once the
// helper has written "ready" (the demo starts playing the tune then); onLine for every line.
// onTick at least every 200 ms while it waits; when it returns false the run is cut short (the
// helper is terminated) and the result says so.
ListenResult listen(const std::string& executable, double durationSeconds,
                    const std::string& catalogPath, const std::function<void()>& onReady,
                    const std::function<void(const nlohmann::json&)>& onLine,
                    const std::function<bool()>& onTick);

}  // namespace kavlo::demo
