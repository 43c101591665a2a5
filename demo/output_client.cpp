/*
 * Speaks the output helper's JSON-lines protocol from the host's side. Builder functions turn
 * plain structs into command objects, send writes one command as one line to the child process,
 * and nextEvent reads one line back as an event object. The summary functions turn such an event
 * into a line for the terminal and tolerate absent or wrongly typed members through small typed
 * readers. The process has to be started before commands or events can flow.
 */
#include "output_client.h"

#include <cstdio>

#include "common/json/bounded_json.h"

namespace kavlo::demo {
namespace {

using nlohmann::json;

// Formats with a fixed number of decimals; snprintf cuts the text at 31 characters, so a huge
// value is shortened and does not overrun the buffer.
std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The fallback of -1 lets a caller tell an absent or non-numeric member from a real 0; printed
// unchecked, it shows up as "-1".
double number(const json& event, const char* key, double fallback = -1) {
  auto it = event.find(key);
  return it != event.end() && it->is_number() ? it->get<double>() : fallback;
}

std::string text(const json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_boolean() && it->get<bool>();
}

std::string summarizeCadence(const json& e) {
  std::string line = "cadence " + text(e, "layer") + " (" + text(e, "decoderPhase") +
                     (flag(e, "phaseComplete") ? ", complete" : "") +
                     (flag(e, "playing") ? ", playing" : ", paused") +
                     "): " + fixed(number(e, "elapsedSeconds"), 2) + " s, " +
                     fixed(number(e, "displayCallbackFps"), 1) + " display callbacks/s, progress " +
                     fixed(number(e, "playbackProgressRatio"), 2) + ", " +
                     fixed(number(e, "stalls"), 0) + " stalls";
  // A negative count means that the event carried no number here, so 0 prints as "0 dropped" and a
  // missing member as "dropped n/a".
  double dropped = number(e, "networkAccessLogDroppedFrames");
  line += dropped >= 0 ? ", " + fixed(dropped, 0) + " dropped" : ", dropped n/a";
  // The decoded-frame figures appear only when the event says the probe is on, and the
  // skipped-frame figures only when it also marks that measurement valid.
  if (flag(e, "frameProbeEnabled")) {
    line += ", " + fixed(number(e, "decodedFrameAvailabilityFps"), 1) + " decoded frames/s";
    if (flag(e, "videoOutputPtsGapMeasurementValid")) {
      line += ", " + fixed(number(e, "videoOutputCfrFramesSkipped"), 0) + " skipped of " +
              fixed(number(e, "videoOutputPtsIntervalsMeasured"), 0) + " frame steps";
    }
  }
  return line;
}

}  // namespace

// Path and start are always written; the other members are left out when they hold their "not
// declared" value (empty text, a rate of 0, no end), so the helper sees them as absent and not as
// empty or zero.
json layerObject(const LayerInput& layer) {
  json j = {{"path", layer.path}, {"startSeconds", layer.startSeconds}};
  if (!layer.proxySha256.empty()) j["proxySha256"] = layer.proxySha256;
  if (layer.sourceFrameRate > 0) j["sourceFrameRate"] = layer.sourceFrameRate;
  if (!layer.sourceFrameRateMode.empty()) j["sourceFrameRateMode"] = layer.sourceFrameRateMode;
  if (layer.endSeconds) j["endSeconds"] = *layer.endSeconds;
  return j;
}

json stateCommand(const StateInput& state) {
  // Starts as an explicit object so that a state without decks is sent as {} and not as null. A
  // deck that is not set has no key at all.
  json layers = json::object();
  if (state.layerA) layers["A"] = layerObject(*state.layerA);
  if (state.layerB) layers["B"] = layerObject(*state.layerB);
  return {{"type", "state"},
          {"layers", layers},
          {"crossfade", state.crossfade},
          {"transitionMs", state.transitionMs},
          {"playing", state.playing},
          {"blackout", state.blackout}};
}

json prepareCommand(const std::string& path) {
  return {{"type", "prepare"}, {"path", path}};
}

// The id is passed through as a JSON value of whatever type the caller holds, without conversion.
json raiseCommand(const json& requestId) {
  return {{"type", "raise"}, {"requestId", requestId}};
}

json closeCommand() {
  return {{"type", "close"}};
}

// Tries the same strict dump that send uses, so text accepted here does not make send fail on its
// encoding.
bool isJsonText(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::string eventName(const json& event) {
  if (!event.is_object()) return "";
  return text(event, "event");
}

std::string summarizeEvent(const json& e) {
  std::string name = eventName(e);
  if (name == "ready") {
    return "ready: display " + fixed(number(e, "displayId"), 0) + ", window " +
           fixed(number(e, "width"), 0) + "x" + fixed(number(e, "height"), 0);
  }
  if (name == "decoder-state") {
    double count = number(e, "count");
    // The plural follows the count: 1 gives "1 active decoder", while 0 and 2 give "decoders".
    return "decoder-state: " + text(e, "phase") + ", " + fixed(count, 0) + " active decoder" +
           (count == 1 ? "" : "s");
  }
  if (name == "prepared") {
    std::string path = text(e, "path");
    return path.empty() ? "prepared: nothing (preparation dropped)" : "prepared: " + path;
  }
  if (name == "prepare-error") {
    return "prepare-error: " + text(e, "path") + ": " + text(e, "message");
  }
  if (name == "cadence") return summarizeCadence(e);
  if (name == "error") return "error: " + text(e, "message");
  if (name == "close-request") return "close-request: the output window was closed (Escape)";
  if (name == "raised" || name == "raise-rejected")
    return name + ": request " + e.value("requestId", json()).dump();
  // Matches the object that nextEvent builds around a line it could not read as an event. The raw
  // text is printed directly, without going through dump, which throws on invalid UTF-8.
  if (name.empty() && e.is_object() && e.contains("line")) {
    return "unreadable line: " + e["line"].get<std::string>();
  }
  return name + ": " + e.dump();
}

Result<void> OutputClient::start(const OutputLaunch& launch) {
  LaunchOptions request = helperLaunch(launch.executable);
  if (launch.displayId) {
    request.args.push_back("--display-id");
    request.args.push_back(std::to_string(*launch.displayId));
  }
  if (launch.fullscreen) request.args.push_back("--fullscreen");
  // The probe is switched on through the child's environment, not by an argument; without it the
  // variable is not added here.
  if (launch.frameProbe) request.env["KAVLO_NATIVE_FRAME_PROBE"] = "1";
  return process_.start(request);
}

// dump without indentation escapes line breaks inside strings, so a command stays on one line.
// False means either that the write failed or that the text could not be encoded.
bool OutputClient::send(const json& command) {
  try {
    return process_.writeLine(command.dump());
  } catch (const json::exception&) {
    return false;  // text that is no UTF-8; callers check paths with isJsonText first
  }
}

std::optional<json> OutputClient::nextEvent(Seconds timeout) {
  std::optional<std::string> line = process_.readStdoutLine(timeout);
  if (!line) return std::nullopt;
  json event = common::parseBoundedJson(*line);
  // The empty event name keeps this apart from a timeout, which returns nothing, so a caller can
  // report the line and go on reading.
  if (!event.is_object()) return json{{"event", ""}, {"line", *line}};
  return event;
}

std::vector<std::string> OutputClient::stderrLines() {
  // The zero timeout collects what can be read now and does not wait for more output.
  std::vector<std::string> lines;
  while (auto line = process_.readStderrLine(Seconds(0))) lines.push_back(*line);
  return lines;
}

}  // namespace kavlo::demo
