// The show the demo runs on the output helper, step by step (after a "raise", which the helper
// answers with "raised" or, unless KAVLO_NATIVE_VISIBLE_PROOF=1, with "raise-rejected"):
//   1. deck A alone: "prepare" clip A, then a "state" with deck A at crossfade 0;
//   2. "prepare" clip B ahead of showing it;
//   3. a 2 s eased crossfade to deck B ("state" with crossfade 1 and transitionMs 2000), waiting
//      for the "decoder-state" answers ("transition", then "settled") and the decks' "cadence"
//      reports of the transition;
//   4. deck B alone;
//   5. a blackout fading in, held;
//   6. the blackout fading out again;
//   7. "prepare" clip A again and crossfade back to deck A;
// and finally "close". Every event the helper writes is announced on the terminal as it arrives.
// With a screenshot folder it saves 1-deck-a.png, 2-crossfade.png (mid-crossfade), 3-deck-b.png
// and 4-black.png there.
//
// A step fails, and the show stops with a one-line reason in the RunReport, when the helper answers
// with "error", "prepare-error" or "close-request", writes something that is no event, ends, or
// does not answer in time, or when an answer contradicts the command (a wrong phase or decoder
// count, a missing cadence report at the end of a transition).
// Runs on the main thread; run() blocks for the length of the show (about 20 s).
#pragma once

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "output_client.h"
#include "run_report.h"
#include "terminal.h"

namespace kavlo::demo {

struct ShowConfig {
  LayerInput clipA;
  LayerInput clipB;
  double holdSeconds = 2.5;
  std::optional<std::string> screenshotDir;
  std::string display;  // the X display for screenshots
  const std::atomic<bool>* interrupted = nullptr;
  std::function<void()> idle;  // called at least every 100 ms while the show waits
};

class Show {
 public:
  Show(OutputClient& client, Terminal& terminal, RunReport& report, ShowConfig config)
      : client_(client), terminal_(terminal), report_(report), config_(std::move(config)) {}

  // Waits for "ready" (or the helper's "error"). False with the reason in the report, except for
  // "No display is available.", which sets *noDisplay and returns false without a failure.
  bool awaitReady(bool* noDisplay);
  // Runs the raise and steps 1 to 7. True when every step completed.
  bool run();
  // The ending: "close" and the wait for the helper to end.
  bool close();
  const std::vector<std::string>& screenshots() const { return screenshots_; }

 private:
  using Predicate = std::function<bool(const nlohmann::json&)>;
  std::optional<nlohmann::json> waitFor(const Predicate& wanted, double seconds,
                                        const std::string& what);
  bool pumpFor(double seconds);
  bool handle(const nlohmann::json& event);
  bool raiseWindow();
  bool prepare(const LayerInput& clip);
  bool applyState(const StateInput& state, const std::string& expectedPhase);
  bool awaitSettled(double seconds, int expectedDecoders, bool expectTransitionReports);
  bool holdWithShot(double seconds, const std::string& shotName, double shotAt);
  void screenshot(const std::string& name);
  StateInput base() const;
  void step(const std::string& text);

  OutputClient& client_;
  Terminal& terminal_;
  RunReport& report_;
  ShowConfig config_;
  std::optional<std::string> preparedPath_;
  std::set<std::string>
      completedReports_;  // decks with a "phaseComplete" cadence since the last state
  std::optional<nlohmann::json> settled_;  // the "settled" answer to the last state, once seen
  std::vector<std::string> screenshots_;
  int stepNumber_ = 0;
  bool launching_ = false;  // before "ready": the no-display "error" is an answer, not a failure
};

}  // namespace kavlo::demo
