// Fakes of the recognition helper's platform for logic tests: a virtual clock, a scripted
// microphone authorisation, an audio engine that records what was asked of it, a session that
// records the buffers it was handed, and an output stream in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/helper_clock.h"
#include "recognition/platform/audio_engine.h"
#include "recognition/platform/microphone_authorization.h"
#include "recognition/platform/streaming_session.h"
#include "recognition/recognition_delegate.h"

namespace kavlo::recognition::testing {

// An open_memstream stream. Its text is only visible after a flush, so what lines() sees is
// exactly what emit has flushed.
class MemoryOutput {
 public:
  MemoryOutput() : stream_(open_memstream(&data_, &size_)) {}
  ~MemoryOutput() {
    std::fclose(stream_);
    std::free(data_);
  }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  std::FILE* stream() const { return stream_; }
  // Everything flushed so far.
  std::string text() const { return data_ ? std::string(data_, size_) : std::string(); }
  // The flushed lines, each parsed; a line that is not JSON fails the parse (throws).
  std::vector<nlohmann::json> lines() const;

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* stream_;
};

// Records the statuses the code under test tried to end the process with.
struct ProcessEnds {
  std::vector<int> statuses;
  // What had been flushed to the output when each end was asked for.
  std::vector<std::string> flushedText;
};
HelperOutput recordingOutput(MemoryOutput& output, ProcessEnds& ends);

// Virtual time: sleeps and timed waits advance it at once.
class FakeClock final : public HelperClock {
 public:
  double now = 1000;
  std::vector<double> sleeps;
  std::vector<double> signalWaits;  // the time limits asked for
  // Runs at the start of a timed wait, as if the platform answered during it.
  std::function<void()> duringWait;

  double nowSeconds() override { return now; }
  void sleepFor(double seconds) override;
  void waitForSignal(std::binary_semaphore& semaphore, double timeoutSeconds) override;
};

class FakeAuthorization final : public MicrophoneAuthorization {
 public:
  int code = kAuthorizationAuthorized;
  int statusQueries = 0;
  std::vector<std::function<void(bool)>> requests;  // completions not yet answered

  int authorizationStatus() override {
    ++statusQueries;
    return code;
  }
  void requestAccess(std::function<void(bool granted)> completion) override {
    requests.push_back(std::move(completion));
  }
};

// What a FakeEngine was asked to do, readable after the engine is gone.
struct EngineLog {
  std::vector<std::string> calls;  // "inputFormat", "installTap", "start", "removeTap", "stop"
  uint32_t tapBufferSize = 0;
  AudioFormat tapFormat;
  TapBlock tap;  // the installed tap, for the test to feed buffers through
};

class FakeEngine final : public AudioEngine {
 public:
  FakeEngine(std::shared_ptr<EngineLog> log, AudioFormat format, FakeClock* clock = nullptr)
      : log_(std::move(log)), format_(format), clock_(clock) {}

  std::optional<std::string> startError;  // what start fails with; none: it succeeds
  double startSeconds = 0;                // virtual time the start takes

  AudioFormat inputFormat() override;
  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  Result<void> start() override;
  void removeTap() override;
  void stop() override;

 private:
  std::shared_ptr<EngineLog> log_;
  AudioFormat format_;
  FakeClock* clock_;
};

// What a FakeSession received, readable after the session is gone.
struct SessionLog {
  std::vector<const float*> bufferSamples;
  std::vector<AudioBufferView> buffers;
  std::vector<AudioTimeStamp> times;
  SessionDelegate* delegate = nullptr;
  bool destroyed = false;
};

class FakeSession final : public StreamingSession {
 public:
  FakeSession(std::shared_ptr<SessionLog> log, SessionDelegate& delegate) : log_(std::move(log)) {
    log_->delegate = &delegate;
  }
  ~FakeSession() override { log_->destroyed = true; }
  void matchStreamingBuffer(const AudioBufferView& buffer, const AudioTimeStamp& time) override {
    log_->bufferSamples.push_back(buffer.samples);
    log_->buffers.push_back(buffer);
    log_->times.push_back(time);
  }

 private:
  std::shared_ptr<SessionLog> log_;
};

}  // namespace kavlo::recognition::testing
