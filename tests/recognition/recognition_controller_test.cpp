/*
 * Runs a RecognitionController on a fake engine, a fake session and an in-memory output, then
 * checks the calls made, their order and the lines written. The fakes record into logs held by
 * shared_ptr, so a test can still read them once the fakes are destroyed. Input goes in through
 * the same logs: calling the stored tap acts as the engine delivering audio, and calling the
 * stored delegate acts as the session reporting a match.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "recognition/recognition_controller.h"
#include "recognition_fakes.h"

namespace kavlo::recognition {
namespace {

using nlohmann::json;
using namespace kavlo::recognition::testing;

// Has to be declared before the controller, so that it is destroyed after it: the session factory
// captures this, and the output holds references to out and ends.
struct ControllerRun {
  MemoryOutput out;
  ProcessEnds ends;
  std::shared_ptr<EngineLog> engineLog = std::make_shared<EngineLog>();
  std::shared_ptr<SessionLog> sessionLog = std::make_shared<SessionLog>();
  // Not owned: parts() sets it before giving the engine away, so a test can still script a start
  // failure, but only while the engine lives.
  FakeEngine* engine = nullptr;

  ControllerParts parts(AudioFormat format) {
    auto made = std::make_unique<FakeEngine>(engineLog, format);
    engine = made.get();
    return ControllerParts{std::move(made),
                           [this](SessionDelegate& delegate) {
                             return std::make_unique<FakeSession>(sessionLog, delegate);
                           },
                           recordingOutput(out, ends)};
  }
};

TEST(RecognitionController, CreationRegistersTheDelegateAndStartsNothing) {
  ControllerRun run;
  RecognitionController controller(false, run.parts({48000, 2}));
  EXPECT_NE(run.sessionLog->delegate, nullptr);
  EXPECT_TRUE(run.engineLog->calls.empty());
  EXPECT_TRUE(run.out.text().empty());
}

TEST(RecognitionController, StartTapsTheMicrophoneFormatAndHandsBuffersOverUnchanged) {
  ControllerRun run;
  RecognitionController controller(false, run.parts({44100, 3}));
  ASSERT_TRUE(controller.start().ok());
  EXPECT_EQ(run.engineLog->tapBufferSize, 2048u);
  EXPECT_EQ(run.engineLog->tapFormat.sampleRate, 44100);
  EXPECT_EQ(run.engineLog->tapFormat.channelCount, 3u);
  EXPECT_EQ(run.out.lines(),
            std::vector<json>({{{"type", "ready"}, {"channels", 3}, {"sampleRate", 44100.0}}}));

  std::vector<float> samples(2048 * 3, 0.25f);
  const AudioBufferView buffer{samples.data(), 2048, 3, 44100};
  AudioTimeStamp time;
  time.sampleTimeValid = true;
  time.sampleTime = 4096;
  time.hostTimeValid = true;
  time.hostTimeSeconds = 77.5;
  run.engineLog->tap(buffer, time);
  ASSERT_EQ(run.sessionLog->buffers.size(), 1u);
  // Comparing addresses shows that the session sees the very memory the tap was given; comparing
  // values would also pass after a copy.
  EXPECT_EQ(run.sessionLog->bufferSamples[0], samples.data()) << "no copy on the capture path";
  EXPECT_EQ(run.sessionLog->buffers[0].frameCount, 2048u);
  EXPECT_EQ(run.sessionLog->times[0].sampleTime, 4096);
  EXPECT_EQ(run.sessionLog->times[0].hostTimeSeconds, 77.5);
  EXPECT_TRUE(run.out.lines().size() == 1) << "the tap writes nothing";
}

TEST(RecognitionController, FailedStartWritesNothingAndKeepsTheTap) {
  ControllerRun run;
  auto parts = run.parts({48000, 1});
  run.engine->startError = "The microphone went away.";
  RecognitionController controller(false, std::move(parts));
  const Result<void> started = controller.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "The microphone went away.");
  EXPECT_TRUE(run.out.text().empty());
  // In the fake only removeTap clears the logged tap, so a tap still set means the failed start
  // did not remove it.
  EXPECT_TRUE(static_cast<bool>(run.engineLog->tap));
}

TEST(RecognitionController, StopRemovesTheTapStopsTheEngineAndReleasesTheSession) {
  ControllerRun run;
  RecognitionController controller(true, run.parts({48000, 2}));
  ASSERT_TRUE(controller.start().ok());
  // The session reports through the controller's delegate, which knows about "--once".
  run.sessionLog->delegate->didFindMatch(Match{{MatchedMediaItem{}}});
  // The fake end records its status and returns, so the test carries on to stop().
  EXPECT_EQ(run.ends.statuses, std::vector<int>({0}));
  controller.stop();
  EXPECT_EQ(run.engineLog->calls,
            std::vector<std::string>({"inputFormat", "installTap", "start", "removeTap", "stop"}));
  EXPECT_TRUE(run.sessionLog->destroyed);
  EXPECT_FALSE(static_cast<bool>(run.engineLog->tap));
  // The two lines are ready, from start(), and the match.
  EXPECT_EQ(run.out.lines().size(), 2u) << "stop writes no line";
}

TEST(RecognitionController, ASessionThatCouldNotBeMadeIsAStartFailure) {
  ControllerRun run;
  auto parts = run.parts({48000, 2});
  // A factory that yields null must not fail construction; the failure is expected from start().
  parts.makeSession = [](SessionDelegate&) { return std::unique_ptr<StreamingSession>(); };
  RecognitionController controller(false, std::move(parts));
  EXPECT_FALSE(controller.start().ok());
  EXPECT_TRUE(run.out.text().empty());
}

}  // namespace
}  // namespace kavlo::recognition
