// RecognitionController connects the microphone to the streaming recogniser for one run.
//
// It owns the delegate, the audio engine and the recogniser session. start installs a tap of
// 2048-frame buffers in the microphone's own format that hands every buffer, unchanged, to the
// session; starts the engine; and writes the "ready" line with the format. stop is the stop
// sequence: remove the tap, stop the engine, then release the session (its worker delivers what
// it is still working on before the helper writes "stopped").
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "recognition/platform/audio_engine.h"
#include "recognition/platform/streaming_session.h"
#include "recognition/recognition_delegate.h"

namespace kavlo::recognition {

using SessionFactory = std::function<std::unique_ptr<StreamingSession>(SessionDelegate& delegate)>;

// What the controller is built from: the platform's engine and the recogniser's factory.
struct ControllerParts {
  std::unique_ptr<AudioEngine> engine;
  SessionFactory makeSession;
  HelperOutput output;
};

class RecognitionController {
 public:
  static constexpr uint32_t kTapBufferFrames = 2048;

  // Creates the delegate, the engine and the session (which refers to the delegate). No audio
  // flows yet. Main thread.
  RecognitionController(bool stopAfterFirstMatch, ControllerParts parts);
  ~RecognitionController();
  RecognitionController(const RecognitionController&) = delete;
  RecognitionController& operator=(const RecognitionController&) = delete;

  // Installs the tap, starts the engine and writes the "ready" line. On failure it writes
  // nothing and gives the engine's error; the tap stays installed. Main thread; blocks while the
  // engine starts.
  Result<void> start();

  // Removes the tap, stops the engine and releases the session. Writes nothing. Main thread;
  // once only (later calls, and the destructor after it, do nothing).
  void stop();

 private:
  RecognitionDelegate delegate_;
  std::unique_ptr<AudioEngine> engine_;
  // Shared with the tap block, which holds its own reference to the session, not to this.
  std::shared_ptr<StreamingSession> session_;
  HelperOutput output_;
  bool stopped_ = false;
};

}  // namespace kavlo::recognition
