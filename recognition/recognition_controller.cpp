#include "recognition/recognition_controller.h"

#include "recognition/json_line.h"

namespace kavlo::recognition {

RecognitionController::RecognitionController(bool stopAfterFirstMatch, ControllerParts parts)
    : delegate_(stopAfterFirstMatch, parts.output),
      engine_(std::move(parts.engine)),
      session_(parts.makeSession(delegate_)),
      output_(parts.output) {}

RecognitionController::~RecognitionController() {
  stop();
}

Result<void> RecognitionController::start() {
  if (!session_) return makeError("The music recogniser could not be created.");
  const AudioFormat format = engine_->inputFormat();
  std::shared_ptr<StreamingSession> session = session_;
  engine_->installTap(kTapBufferFrames, format,
                      [session](const AudioBufferView& buffer, const AudioTimeStamp& time) {
                        session->matchStreamingBuffer(buffer, time);
                      });
  if (Result<void> started = engine_->start(); !started) return started;
  JsonLine::emit(
      output_.stream,
      {{"type", "ready"}, {"channels", format.channelCount}, {"sampleRate", format.sampleRate}});
  return {};
}

void RecognitionController::stop() {
  if (stopped_) return;
  stopped_ = true;
  engine_->removeTap();
  engine_->stop();
  // The tap block's reference went with removeTap; this is the last one, so the session's
  // worker finishes here, while the delegate it calls is still alive.
  session_.reset();
}

}  // namespace kavlo::recognition
