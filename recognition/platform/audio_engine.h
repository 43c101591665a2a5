// The audio engine: the default microphone with one input tap.
//
// The tap receives every captured buffer (float32, the microphone's own rate and channel count,
// bufferSize frames each) with its time stamp on the engine's capture thread, from start until
// the tap is removed or the engine stops. The tap must not block, allocate or print.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result/result.h"
#include "recognition/platform/streaming_session.h"

namespace kavlo::recognition {

struct AudioFormat {
  double sampleRate = 0;      // hertz
  uint32_t channelCount = 0;  // interleaved float32 channels
};

using TapBlock = std::function<void(const AudioBufferView& buffer, const AudioTimeStamp& time)>;

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // The microphone format (bus 0 of the input): the default source's own rate and channel
  // count. Main thread; may block briefly to ask the sound server. A format with a zero rate or
  // channel count means none is known; start then fails.
  virtual AudioFormat inputFormat() = 0;

  // Installs the tap (replacing any earlier one). Main thread, before start. The engine owns
  // the block until removeTap or its own destruction.
  virtual void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;

  // Starts capture. Main thread; blocks until capture runs or fails (bounded: a few steps with
  // the sound server, each with its time limit). On failure the error's message is readable and
  // says what failed and why (it becomes the helper's start failure as it is); the tap stays
  // installed and no tap call happens.
  virtual Result<void> start() = 0;

  // No tap calls once it returns. Main thread; idempotent.
  virtual void removeTap() = 0;

  // Ends capture. Main thread; idempotent.
  virtual void stop() = 0;
};

}  // namespace kavlo::recognition
