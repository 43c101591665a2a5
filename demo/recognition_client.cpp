/*
 * Runs the recognition helper and the catalog tool and judges whether they kept to their protocol.
 * Short jobs, the status query and the catalog entry, run to completion under a timeout and are
 * checked afterwards. A listening run instead reads the child's lines as they arrive, passes them
 * to callbacks, gathers them in a result, and compares the exit status with what the lines
 * announced. Failures come back as text in the results, with the caller's callbacks running in
 * between on the same thread.
 */
#include "recognition_client.h"

#include <cmath>
#include <cstdio>

#include "common/json/bounded_json.h"

namespace kavlo::demo {
namespace {

using nlohmann::json;

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string fixed(double value, int decimals, bool sign = false) {
  // Values that would round to zero are set to plain 0, which drops a minus sign: -0.004 with two
  // decimals is below the 0.005 threshold and prints as "0.00".
  if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;  // no "-0.00"
  char out[32];
  std::snprintf(out, sizeof out, sign ? "%+.*f" : "%.*f", decimals, value);
  return out;
}

// A missing or non-numeric member reads as 0, so a caller that must tell the two apart has to test
// for the key itself, as the confidence part of the match summary does.
double number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// Returns one line only; empty text, or text that begins with a line break, gives "no message".
std::string firstLines(const std::string& text) {
  std::string firstLine = text.substr(0, text.find('\n'));
  return firstLine.empty() ? "no message" : firstLine;
}

}  // namespace

std::string summarizeRecognitionLine(const json& line) {
  std::string type = line.is_object() ? text(line, "type") : "";
  if (type == "match") {
    std::string s = "match: \"" + text(line, "title") + "\"";
    if (!text(line, "artist").empty()) s += " by " + text(line, "artist");
    s += " at " + fixed(number(line, "matchOffsetSeconds"), 2) + " s (now at " +
         fixed(number(line, "predictedOffsetSeconds"), 2) + " s, skew " +
         fixed(number(line, "frequencySkew"), 3, true);
    if (line.contains("confidence")) s += ", confidence " + fixed(number(line, "confidence"), 2);
    return s + ")";
  }
  if (type == "no-match") {
    std::string error = text(line, "error");
    return error.empty() ? "no-match" : "no-match: " + error;
  }
  if (type == "ready") {
    return "ready: listening to " + fixed(number(line, "channels"), 0) + " channel(s) at " +
           fixed(number(line, "sampleRate"), 0) + " Hz";
  }
  if (type == "status") {
    return "status: microphone " + text(line, "authorizationStatus");
  }
  if (type == "stopped") return "stopped: the listening time is over";
  if (type == "error") return "error: " + text(line, "message");
  // The replace handler is needed because listen wraps an unreadable line's raw bytes in an
  // object, and a strict dump would throw on invalid UTF-8.
  return "unexpected line: " + line.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Checks run from the coarsest failure to the finest: not started, timed out, no valid line, wrong
// exit status, extra output. authorizationStatus is set only when all of them pass; otherwise
// problem holds the first reason.
StatusResult queryStatus(const std::string& executable, Seconds timeout) {
  StatusResult result;
  ToolResult run = runTool({executable, "--status"}, timeout);
  if (!run.started) {
    result.problem = run.error;
    return result;
  }
  if (run.timedOut) {
    result.problem = "--status did not end within " + fixed(timeout.count(), 0) + " s";
    return result;
  }
  result.line = run.output.substr(0, run.output.find('\n'));
  json line = common::parseBoundedJson(result.line);
  // The object test must come first, since indexing another kind of value by name throws. On an
  // object, indexing a missing key adds a null, which then fails the type test. An "available" of
  // false is still a valid line.
  if (!line.is_object() || text(line, "type") != "status" || !line["available"].is_boolean() ||
      !line["authorizationStatus"].is_string()) {
    result.problem =
        "--status wrote no status line (" + describe(run.status) + "): " + firstLines(run.output);
  } else if (!run.ok()) {
    // The line was well formed here, so only the exit status is to blame.
    result.problem = "--status ended with " + describe(run.status);
  } else if (run.output.size() != result.line.size() + 1) {
    result.problem = "--status wrote more than the status line";
  } else {
    result.authorizationStatus = line["authorizationStatus"].get<std::string>();
  }
  return result;
}

Result<void> addToCatalog(const std::string& catalogTool, const std::string& catalogPath,
                          const std::string& file, const std::string& title,
                          const std::string& artist) {
  ToolResult run = runTool(
      {catalogTool, "--catalog", catalogPath, "add", file, "--title", title, "--artist", artist},
      Seconds(60));
  if (!run.started) return makeError(run.error);
  if (run.timedOut) return makeError("the catalog tool did not finish within 60 s");
  if (!run.ok()) {
    // The tool's error output is preferred for the reason, with its normal output as the
    // substitute when that is empty.
    return makeError("the catalog tool ended with " + describe(run.status) + ": " +
                     firstLines(run.errorOutput.empty() ? run.output : run.errorOutput));
  }
  return {};
}

ListenResult listen(const std::string& executable, double durationSeconds,
                    const std::string& catalogPath, const std::function<void()>& onReady,
                    const std::function<void(const json&)>& onLine,
                    const std::function<bool()>& onTick) {
  ListenResult result;
  ChildProcess process;
  // The duration is passed with one decimal, so 8 becomes "8.0" and finer steps are rounded away.
  LaunchOptions request = helperLaunch(executable, {"--duration", fixed(durationSeconds, 1)});
  request.env["KAVLO_RECOGNITION_CATALOG"] = catalogPath;
  Result<void> started = process.start(request);
  if (!started) {
    result.problem = started.error().message;
    return result;
  }
  // Permission may take up to 30 s, starting the capture a little; then the run itself.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      Seconds(durationSeconds + 45));
  while (!process.stdoutExhausted()) {
    // The deadline is tested on each pass, so a helper that keeps writing lines cannot hold the
    // loop open. With 8 seconds of listening the limit is 53 seconds after the start.
    if (std::chrono::steady_clock::now() > deadline) {
      result.problem = "did not stop at the end of its listening time";
      process.terminate(Seconds(1));
      return result;
    }
    // The short wait bounds the time between two onTick calls even when the helper is silent.
    std::optional<std::string> raw = process.readStdoutLine(Seconds(0.2));
    // Asked before the line just read is handled, so on a cut-short run that line reaches neither
    // onLine nor the result.
    if (!onTick()) {
      result.problem = "run was cut short";
      process.terminate(Seconds(1));
      return result;
    }
    if (!raw) continue;
    json line = common::parseBoundedJson(*raw);
    std::string type = line.is_object() ? text(line, "type") : "";
    // Called before the line is recorded, and for unreadable lines too, which arrive as an object
    // with an empty type and the raw text.
    onLine(line.is_object() ? line : json{{"type", ""}, {"line", *raw}});
    // Only the first ready line counts, so onReady runs at most once; a second one falls through
    // to the unexpected-line branch.
    if (type == "ready" && !result.ready) {
      result.ready = line;
      onReady();
    } else if (type == "match") {
      result.matches.push_back(line);
    } else if (type == "no-match") {
      ++result.noMatches;
    } else if (type == "stopped") {
      result.stopped = true;
    } else if (type == "error") {
      result.errorMessage = text(line, "message");
    } else if (result.problem.empty()) {
      result.problem = "unexpected line: " + *raw;
    }
  }
  // The end of output does not prove that the process has gone, so it gets 5 more seconds before
  // it is terminated.
  result.exit = process.waitExit(Seconds(5));
  if (!result.exit) {
    result.problem = "closed its output but did not exit";
    process.terminate(Seconds(1));
    return result;
  }
  // An unexpected line outranks the exit checks below, which would otherwise overwrite it.
  if (!result.problem.empty()) return result;
  // An error line is judged before ready and stopped, because a run that failed early may have
  // neither. If the exit code fits the message, problem stays empty and the caller finds the
  // failure in errorMessage.
  if (!result.errorMessage.empty()) {
    int expected = result.errorMessage == "microphone_permission_denied" ? 2 : 1;
    // Both tests are needed: a process that did not exit by itself has no exit code worth
    // comparing.
    if (!result.exit->exited || result.exit->code != expected) {
      result.problem = "error line followed by " + describe(*result.exit);
    }
  } else if (!result.ready) {
    result.problem = "ended without a ready line (" + describe(*result.exit) + ")";
  } else if (!result.stopped) {
    result.problem =
        "ended before its deadline without a stopped line (" + describe(*result.exit) + ")";
  } else if (!result.exit->exited || result.exit->code != 0) {
    result.problem = "stopped, then " + describe(*result.exit);
  }
  return result;
}

}  // namespace kavlo::demo
