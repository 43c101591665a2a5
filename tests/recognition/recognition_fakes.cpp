/*
 * Lets the code under test run without audio hardware, real waiting or a real exit. Engine calls
 * go to a shared log, time moves only when a fake adds to it, and written lines are parsed back
 * from memory.
 */
#include "recognition_fakes.h"

#include <sstream>

namespace kavlo::recognition::testing {

std::vector<nlohmann::json> MemoryOutput::lines() const {
  std::vector<nlohmann::json> parsed;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) parsed.push_back(nlohmann::json::parse(line));
  return parsed;
}

HelperOutput recordingOutput(MemoryOutput& output, ProcessEnds& ends) {
  HelperOutput result;
  result.stream = output.stream();
  // Unlike a real exit this returns, so the calling code runs on afterwards.
  result.endProcess = [&output, &ends](int status) {
    ends.statuses.push_back(status);
    ends.flushedText.push_back(output.text());
  };
  return result;
}

void FakeClock::sleepFor(double seconds) {
  sleeps.push_back(seconds);
  now += seconds;
}

void FakeClock::waitForSignal(std::binary_semaphore& semaphore, double timeoutSeconds) {
  signalWaits.push_back(timeoutSeconds);
  if (duringWait) duringWait();
  // duringWait has already run, so a release made there is taken and costs no time. Otherwise the
  // full limit passes: from 1000, a 5 s wait ends at 1005.
  if (!semaphore.try_acquire()) now += timeoutSeconds;
}

AudioFormat FakeEngine::inputFormat() {
  log_->calls.push_back("inputFormat");
  return format_;
}

void FakeEngine::installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
  log_->calls.push_back("installTap");
  log_->tapBufferSize = bufferSize;
  log_->tapFormat = format;
  log_->tap = std::move(block);
}

Result<void> FakeEngine::start() {
  log_->calls.push_back("start");
  if (clock_ != nullptr) clock_->now += startSeconds;
  if (startError) return makeError(*startError);
  return {};
}

void FakeEngine::removeTap() {
  log_->calls.push_back("removeTap");
  log_->tap = nullptr;
}

void FakeEngine::stop() {
  log_->calls.push_back("stop");
}

}  // namespace kavlo::recognition::testing
