/*
 * Runs the audio helper as a child process, checks its first line, then reads its frames on a
 * thread. waitReady starts that thread only after taking the first line itself, so stdout has one
 * reader at a time. Shutdown sets stopping_, ends the process and then joins the thread, whose
 * loop runs until stdout is exhausted.
 */
#include "system_audio_client.h"

#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json/bounded_json.h"

namespace kavlo::demo {

SystemAudioStart parseSystemAudioStart(const std::string& line) {
  SystemAudioStart result;
  nlohmann::json j = common::parseBoundedJson(line);
  std::string type = j.is_object() ? j.value("type", "") : "";
  // On a non-const object operator[] adds a missing key as null, so an absent field fails the type
  // test and the line lands in `problem`. A negative channel count does too.
  if (type == "ready" && j["sampleRate"].is_number() && j["channels"].is_number_unsigned()) {
    result.ready = SystemAudioReady{j["sampleRate"].get<double>(), j["channels"].get<unsigned>()};
  } else if (type == "error" && j["message"].is_string()) {
    result.errorMessage = j["message"].get<std::string>();
  } else {
    result.problem = "unexpected first line: " + line;
  }
  return result;
}

SystemAudioClient::~SystemAudioClient() {
  stopping_ = true;
  if (process_.pid() > 0) process_.terminate(Seconds(1));
  // A std::thread destroyed while joinable would call std::terminate.
  if (meter_.joinable()) meter_.join();
}

Result<void> SystemAudioClient::start(const std::string& executable) {
  return process_.start(helperLaunch(executable));
}

SystemAudioStart SystemAudioClient::waitReady(Seconds timeout) {
  std::optional<std::string> line = process_.readStdoutLine(timeout);
  collectDiagnostics();
  if (!line) {
    SystemAudioStart result;
    if (auto status = process_.waitExit(Seconds(0.5))) {
      result.problem = "ended without a line (" + describe(*status) + ")";
    } else {
      result.problem = "wrote no line within " + std::to_string(int(timeout.count())) + " s";
    }
    return result;
  }
  SystemAudioStart result = parseSystemAudioStart(*line);
  if (result.ready) meter_ = std::thread(&SystemAudioClient::meterLoop, this);
  return result;
}

void SystemAudioClient::meterLoop() {
  // One second back, so the first frame is drawn at once; later draws are at least 66 ms apart,
  // about 15 a second.
  auto lastDraw = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (!process_.stdoutExhausted()) {
    std::optional<std::string> line = process_.readStdoutLine(Seconds(0.2));
    if (!line) continue;
    std::optional<Frame> frame = parseFrame(*line);
    {
      std::lock_guard lock(mutex_);
      if (!frame) {
        // Capped at five, so a misbehaving helper cannot grow the list without limit.
        if (figures_.badLines.size() < 5) figures_.badLines.push_back(*line);
        continue;
      }
      if (figures_.frames == 0) figures_.firstBuffers = frame->buffers;
      ++figures_.frames;
      figures_.lastBuffers = frame->buffers;
      figures_.peakEnergy = std::max(figures_.peakEnergy, frame->energy);
    }
    auto now = std::chrono::steady_clock::now();
    if (!stopping_ && now - lastDraw >= std::chrono::milliseconds(66)) {
      lastDraw = now;
      terminal_.meter("level  " + renderMeter(*frame));
    }
  }
}

void SystemAudioClient::collectDiagnostics() {
  // A zero timeout takes only lines already there.
  while (auto line = process_.readStderrLine(Seconds(0))) {
    std::lock_guard lock(mutex_);
    diagnostics_.push_back(*line);
  }
}

std::optional<ExitStatus> SystemAudioClient::stop(Seconds timeout) {
  stopping_ = true;
  process_.sendSignal(SIGTERM);
  std::optional<ExitStatus> status = process_.waitExit(timeout);
  if (!status) process_.terminate(Seconds(1));
  if (meter_.joinable()) meter_.join();
  // After the join, so the reader cannot draw the meter again once it is removed.
  terminal_.meter("");
  collectDiagnostics();
  return status;
}

SystemAudioFigures SystemAudioClient::figures() {
  std::lock_guard lock(mutex_);
  return figures_;
}

std::vector<std::string> SystemAudioClient::diagnostics() {
  collectDiagnostics();
  std::lock_guard lock(mutex_);
  return diagnostics_;
}

}  // namespace kavlo::demo
