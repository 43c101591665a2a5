/*
 * Drives the output helper through a fixed sequence and checks its answers. run() sends commands
 * through raiseWindow, prepare and applyState, and reads events through waitFor and pumpFor, which
 * pass each one to handle first. handle records what later checks need (prepared path, settled
 * answer, finished decks) and turns bad events into failures. Within run(), a false return means
 * the reason is already in the report, so callers just return. awaitReady comes before run(),
 * close() last.
 */
#include "show.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "screenshots.h"

namespace kavlo::demo {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kAnswerSeconds = 5;  // time the helper has to answer a command
constexpr double kSettleSlack = 3;    // extra time allowed for a settle after its transition
constexpr double kCrossfadeMs = 2000;

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

double secondsUntil(Clock::time_point when) {
  return Seconds(when - Clock::now()).count();
}

bool isEvent(const json& e, const char* name) {
  return eventName(e) == name;
}

// -1 for a missing or non-integer count, which matches no expected decoder number, so awaitSettled
// reports it as a mismatch.
int count(const json& e) {
  auto it = e.find("count");
  return it != e.end() && it->is_number_integer() ? it->get<int>() : -1;
}

std::string phase(const json& e) {
  auto it = e.find("phase");
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void Show::step(const std::string& text) {
  terminal_.announce("show " + std::to_string(++stepNumber_) + ": " + text);
}

// Applies one event to the show's state and returns false once the report holds a failure, even
// one from an earlier event. Events without a branch here, such as "ready" or "raised", are only
// announced.
bool Show::handle(const json& event) {
  terminal_.announce("  output helper -> " + summarizeEvent(event));
  std::string name = eventName(event);
  if (name.empty()) {
    report_.fail("output helper wrote a line that is no event");
  } else if (name == "error" && launching_ &&
             event.value("message", std::string()) == "No display is available.") {
    // Answered instead of "ready"; awaitReady reports it.
  } else if (name == "error") {
    report_.fail("output helper: " + event.value("message", std::string("error")));
  } else if (name == "close-request") {
    report_.fail("the output window was closed (Escape) before the show ended");
  } else if (name == "prepare-error") {
    report_.fail("output helper cannot prepare " + event.value("path", std::string()) + ": " +
                 event.value("message", std::string()));
  } else if (name == "decoder-state" && phase(event) == "settled") {
    // Kept because the settle can arrive during pumpFor, where no predicate is waiting for it;
    // awaitSettled looks here first.
    settled_ = event;
  } else if (name == "cadence") {
    if (event.value("phaseComplete", false)) completedReports_.insert(event.value("layer", ""));
  } else if (name == "prepared") {
    std::string path = event.value("path", std::string());
    if (path.empty()) {
      // An empty path clears the record, so the next prepare() waits for an answer again.
      preparedPath_.reset();
    } else {
      preparedPath_ = path;
    }
  }
  return !report_.failed();
}

// Reads events until one satisfies `wanted`. Each goes through handle first, so a failing event
// ends the wait even if it is the wanted one, and a returned event has already updated the show's
// state. Other events are consumed, leaving only what handle stored. The deadline covers the whole
// wait and does not restart with an event.
std::optional<json> Show::waitFor(const Predicate& wanted, double seconds,
                                  const std::string& what) {
  Clock::time_point deadline = after(seconds);
  while (true) {
    if (config_.interrupted && *config_.interrupted) {
      report_.fail("interrupted");
      return std::nullopt;
    }
    double left = secondsUntil(deadline);
    if (left <= 0) {
      report_.fail("output helper: no " + what + " within " + fixed(seconds, 1) + " s");
      return std::nullopt;
    }
    // Waits come in slices of at most 0.1 s so the interrupt flag and idle() get their turn; with
    // 0.04 s left, the slice is 0.04 s.
    std::optional<json> event = client_.nextEvent(Seconds(std::min(left, 0.1)));
    if (config_.idle) config_.idle();
    if (!event) {
      if (client_.ended()) {
        report_.fail("output helper ended while the demo waited for " + what);
        return std::nullopt;
      }
      continue;
    }
    if (!handle(*event)) return std::nullopt;
    if (wanted(*event)) return event;
  }
}

// Lets time pass while still handling events; unlike in waitFor, reaching the deadline is the
// successful end.
bool Show::pumpFor(double seconds) {
  Clock::time_point deadline = after(seconds);
  while (secondsUntil(deadline) > 0) {
    if (config_.interrupted && *config_.interrupted) {
      report_.fail("interrupted");
      return false;
    }
    std::optional<json> event = client_.nextEvent(Seconds(std::min(secondsUntil(deadline), 0.1)));
    if (config_.idle) config_.idle();
    if (event && !handle(*event)) return false;
    if (!event && client_.ended()) {
      report_.fail("output helper ended during the show");
      return false;
    }
  }
  return true;
}

bool Show::awaitReady(bool* noDisplay) {
  *noDisplay = false;
  // Makes handle let the no-display error through, so the predicate below can see it; any other
  // error still fails.
  launching_ = true;
  // A helper that finds no screen answers "error" with this message instead of "ready" and ends;
  // that is its protocol, not a failure.
  const std::string kNoDisplay = "No display is available.";
  std::optional<json> first = waitFor(
      [&](const json& e) {
        return isEvent(e, "ready") ||
               (isEvent(e, "error") && e.value("message", std::string()) == kNoDisplay);
      },
      20, "ready event");
  launching_ = false;
  if (!first || isEvent(*first, "ready")) return first.has_value();
  *noDisplay = true;
  return false;
}

StateInput Show::base() const {
  StateInput state;
  state.layerA = config_.clipA;
  state.layerB = config_.clipB;
  state.playing = true;
  return state;
}

// Either answer will do, since a rejected raise does not stop the show; what must match is the
// requestId, which ties the answer to this command.
bool Show::raiseWindow() {
  const json requestId = "kavlo-demo-1";
  terminal_.announce("  host -> raise (requestId " + requestId.dump() + ")");
  if (!client_.send(raiseCommand(requestId))) {
    report_.fail("output helper no longer reads commands");
    return false;
  }
  std::optional<json> answer =
      waitFor([](const json& e) { return isEvent(e, "raised") || isEvent(e, "raise-rejected"); },
              kAnswerSeconds, "answer to \"raise\"");
  if (!answer) return false;
  if (answer->value("requestId", json()) != requestId) {
    report_.fail("output helper answered \"raise\" with another requestId: " +
                 answer->value("requestId", json()).dump());
    return false;
  }
  return true;
}

// Returns once the helper names this exact path as prepared, waiting up to 10 s (twice
// kAnswerSeconds). A "prepared" for another path is recorded by handle but does not end the wait.
bool Show::prepare(const LayerInput& clip) {
  terminal_.announce("  host -> prepare " + clip.path);
  // An unset preparedPath_ equals no path, so the first call goes on to wait; without this branch
  // a repeat would time out and fail.
  if (preparedPath_ == clip.path) {
    // The helper answers a repeated "prepare" of the prepared path with nothing at all.
    client_.send(prepareCommand(clip.path));
    terminal_.announce("  (already prepared; the helper does not answer a repeat)");
    return true;
  }
  if (!client_.send(prepareCommand(clip.path))) {
    report_.fail("output helper no longer reads commands");
    return false;
  }
  return waitFor(
             [&](const json& e) {
               return isEvent(e, "prepared") && e.value("path", std::string()) == clip.path;
             },
             kAnswerSeconds * 2, "\"prepared\" answer for " + clip.path)
      .has_value();
}

// Sends a state and checks the first decoder-state that follows: run() expects "transition" for a
// crossfade and "steady" otherwise.
bool Show::applyState(const StateInput& state, const std::string& expectedPhase) {
  json command = stateCommand(state);
  terminal_.announce("  host -> state: crossfade " + fixed(state.crossfade, 2) + " over " +
                     fixed(state.transitionMs, 0) + " ms, playing " +
                     (state.playing ? "yes" : "no") + ", blackout " +
                     (state.blackout ? "on" : "off"));
  // Cleared before sending: clearing after the wait could drop fresh reports, and not clearing
  // would let the previous state's settle pass for this one's.
  completedReports_.clear();
  settled_.reset();
  if (!client_.send(command)) {
    report_.fail("output helper no longer reads commands");
    return false;
  }
  std::optional<json> answer = waitFor([](const json& e) { return isEvent(e, "decoder-state"); },
                                       kAnswerSeconds, "\"decoder-state\" answer");
  if (!answer) return false;
  if (phase(*answer) != expectedPhase) {
    report_.fail("output helper answered decoder-state \"" + phase(*answer) + "\", expected \"" +
                 expectedPhase + "\"");
    return false;
  }
  return true;
}

// Call after applyState, which resets what is checked here. For a crossfade, decks A and B must
// both have reported completion by the time the settle is read.
bool Show::awaitSettled(double seconds, int expectedDecoders, bool expectTransitionReports) {
  // The settle may already have come while the show waited for a screenshot.
  std::optional<json> settled = settled_;
  if (!settled) {
    settled =
        waitFor([](const json& e) { return isEvent(e, "decoder-state") && phase(e) == "settled"; },
                seconds, "\"settled\" decoder-state");
  }
  if (!settled) return false;
  if (count(*settled) != expectedDecoders) {
    report_.fail("output helper reported " + std::to_string(count(*settled)) +
                 " active decoders when settled, expected " + std::to_string(expectedDecoders));
    return false;
  }
  if (expectTransitionReports && completedReports_ != std::set<std::string>{"A", "B"}) {
    report_.fail("output helper settled without a completed cadence report from both decks");
    return false;
  }
  return true;
}

// A failed capture is only a warning, so the show goes on. No events are handled meanwhile; the
// next wait picks them up.
void Show::screenshot(const std::string& name) {
  if (!config_.screenshotDir) return;
  std::string path = (std::filesystem::path(*config_.screenshotDir) / name).string();
  std::string error = captureScreenPng(config_.display, path);
  if (!error.empty()) {
    report_.warn("screenshot " + name + " failed: " + error);
    terminal_.announce("  screenshot " + name + " failed: " + error);
    return;
  }
  screenshots_.push_back(path);
  terminal_.announce("  screenshot saved: " + path);
}

// The end is fixed before the capture, so the capture's time counts towards the hold. With 2.5 s,
// a shot at 1.9 s and 0.15 s for the capture, 0.45 s remain.
bool Show::holdWithShot(double seconds, const std::string& shotName, double shotAt) {
  Clock::time_point end = after(seconds);
  if (!shotName.empty()) {
    if (!pumpFor(std::min(shotAt, seconds))) return false;
    screenshot(shotName);
  }
  return pumpFor(std::max(0.0, secondsUntil(end)));
}

bool Show::run() {
  const double hold = config_.holdSeconds;
  // A hold of 2.5 s gives 1.9 s, a short one of 0.8 s gives 0.4 s; holdWithShot caps it at the
  // hold's length.
  const double shotAt = std::max(0.4, hold - 0.6);

  if (!raiseWindow()) return false;
  step("deck A alone");
  if (!prepare(config_.clipA)) return false;
  StateInput deckA = base();
  if (!applyState(deckA, "steady") || !awaitSettled(kAnswerSeconds, 1, false)) return false;
  if (!holdWithShot(hold, "1-deck-a.png", shotAt)) return false;

  step("prepare deck B's clip ahead of the crossfade");
  if (!prepare(config_.clipB)) return false;

  step("2 s eased crossfade from deck A to deck B");
  StateInput toB = base();
  toB.crossfade = 1;
  toB.transitionMs = kCrossfadeMs;
  Clock::time_point fadeStart = Clock::now();
  if (!applyState(toB, "transition")) return false;
  // Aims at the middle of the 2 s fade. Time spent waiting for the answer is deducted: 0.2 s
  // leaves 0.8 s to pump.
  if (!pumpFor(std::max(0.0, 1.0 - Seconds(Clock::now() - fadeStart).count()))) return false;
  screenshot("2-crossfade.png");
  if (!awaitSettled(kCrossfadeMs / 1000 + kSettleSlack, 1, true)) return false;

  step("deck B alone");
  if (!holdWithShot(hold, "3-deck-b.png", shotAt)) return false;

  step("blackout fades in");
  StateInput black = base();
  black.crossfade = 1;
  black.transitionMs = 1000;
  black.blackout = true;
  // Blackout leaves the crossfade at 1, so the expected answer is "steady" and no cadence reports
  // are required.
  if (!applyState(black, "steady") || !awaitSettled(kAnswerSeconds, 1, false)) return false;
  if (!holdWithShot(hold, "4-black.png", shotAt)) return false;

  step("blackout fades out");
  black.blackout = false;
  if (!applyState(black, "steady") || !awaitSettled(kAnswerSeconds, 1, false)) return false;
  if (!holdWithShot(1.0, "", 0)) return false;

  step("prepare deck A's clip again and crossfade back to it");
  if (!prepare(config_.clipA)) return false;
  StateInput back = base();
  back.transitionMs = kCrossfadeMs;
  if (!applyState(back, "transition")) return false;
  if (!awaitSettled(kCrossfadeMs / 1000 + kSettleSlack, 1, true)) return false;
  return holdWithShot(1.0, "", 0);
}

// Events are announced but not passed to handle, so an error or close-request during the shutdown
// is no failure. The drain and the exit wait share one 5 s deadline.
bool Show::close() {
  terminal_.announce("  host -> close");
  client_.send(closeCommand());
  Clock::time_point deadline = after(5);
  while (!client_.ended() && secondsUntil(deadline) > 0) {
    if (std::optional<json> event = client_.nextEvent(Seconds(0.1))) {
      terminal_.announce("  output helper -> " + summarizeEvent(*event));
    }
  }
  std::optional<ExitStatus> status =
      client_.waitExit(Seconds(std::max(0.1, secondsUntil(deadline))));
  if (!status) {
    report_.fail("output helper did not end within 5 s of \"close\"");
    client_.terminate();
    return false;
  }
  terminal_.announce("  output helper ended (" + describe(*status) + ")");
  if (status->signaled) {
    report_.fail("output helper " + describe(*status) + " after \"close\"");
    return false;
  }
  // A non-zero code is only a warning, unlike a death by signal.
  if (status->code != 0) report_.warn("output helper ended with " + describe(*status));
  return true;
}

}  // namespace kavlo::demo
