/*
 * Runs the helper's main function in-process on a fake authorization, clock, engine and session,
 * then checks the returned status, the JSON lines written and the calls the engine received. A
 * test sets the fields of a HelperRun first and then calls run(), which hands them to the helper
 * through a HelperPlatform. Time is simulated, so a 30-second wait or an 1800-second run only
 * moves the fake clock's now. Denials and start failures are expected to go through endProcess
 * with 2 or 1, a finished run to return 0 without it. StatusString, nextSleepSeconds and the real
 * clock are tested directly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "recognition/authorization_status.h"
#include "recognition/shazamkit_helper.h"
#include "recognition_fakes.h"

namespace kavlo::recognition {
namespace {

using nlohmann::json;
using namespace kavlo::recognition::testing;

// The same line is expected for a refusal, a restricted or unknown code and an unanswered request,
// so the output alone does not tell these apart.
const json kPermissionDenied = {{"type", "error"}, {"message", "microphone_permission_denied"}};

// One helper process on fakes.
struct HelperRun {
  MemoryOutput out;
  ProcessEnds ends;
  FakeClock clock;
  FakeAuthorization authorization;
  // The helper owns the engine and session it is given, so their logs are shared: the tests can
  // still read them after those objects are gone.
  std::shared_ptr<EngineLog> engineLog = std::make_shared<EngineLog>();
  std::shared_ptr<SessionLog> sessionLog = std::make_shared<SessionLog>();
  int enginesMade = 0;
  std::vector<std::string>
      engineCallsAtEnd;  // what the engine had been asked when the process ended
  // This and startSeconds are copied into the engine when makeEngine is called, so they must be
  // set before run(). Left empty, the start succeeds.
  std::optional<std::string> startError;
  double startSeconds = 0;

  int run(std::vector<std::string> arguments) {
    // Takes the place of argv[0], so tests list only the options themselves.
    arguments.insert(arguments.begin(), "kavlo-shazamkit-helper");
    HelperPlatform platform;
    platform.authorization = &authorization;
    platform.clock = &clock;
    platform.makeEngine = [this] {
      ++enginesMade;
      auto engine = std::make_unique<FakeEngine>(engineLog, AudioFormat{44100, 1}, &clock);
      engine->startError = startError;
      engine->startSeconds = startSeconds;
      return engine;
    };
    platform.makeSession = [this](SessionDelegate& delegate) {
      return std::make_unique<FakeSession>(sessionLog, delegate);
    };
    platform.output = recordingOutput(out, ends);
    // The init-capture copies the recording function before the assignment replaces it; the
    // wrapper can then call the old one instead of itself. The engine log is copied before the
    // status is recorded, so later engine calls stay out of the snapshot, which remains empty when
    // endProcess is not called.
    platform.output.endProcess = [this, record = platform.output.endProcess](int status) {
      engineCallsAtEnd = engineLog->calls;
      record(status);
    };
    return ShazamKitHelper::main(arguments, platform);
  }
};

TEST(StatusString, NamesEveryCode) {
  // The values 4 and -1 lie just outside the known range of 0 to 3, one on each side.
  const std::vector<std::pair<int, std::string>> cases = {{0, "not_determined"}, {1, "restricted"},
                                                          {2, "denied"},         {3, "authorized"},
                                                          {4, "unknown"},        {-1, "unknown"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusString(code), text) << code;
}

TEST(StatusMode, ReportsTheCodeAndOpensNothing) {
  for (int code : {0, 1, 2, 3, 7}) {
    HelperRun helper;
    helper.authorization.code = code;
    // The status option stands between two others, so it has to take effect wherever it appears.
    // The result is 0 even for a denied code: reporting it is the success.
    EXPECT_EQ(helper.run({"--duration", "5", "--status", "--once"}), 0);
    EXPECT_EQ(helper.out.lines(),
              std::vector<json>({{{"type", "status"},
                                  {"available", true},
                                  {"authorizationStatus", StatusString(code)}}}));
    EXPECT_TRUE(helper.authorization.requests.empty());
    EXPECT_EQ(helper.enginesMade, 0);
    EXPECT_TRUE(helper.ends.statuses.empty());
  }
}

// No code is set here, so the run relies on the fake being authorized by default.
TEST(Permission, AuthorizedRunsWithoutARequest) {
  HelperRun helper;
  EXPECT_EQ(helper.run({"--duration", "1"}), 0);
  EXPECT_TRUE(helper.authorization.requests.empty());
  EXPECT_TRUE(helper.clock.signalWaits.empty());
  EXPECT_EQ(helper.enginesMade, 1);
}

TEST(Permission, DeniedRestrictedAndUnknownCodesEndWithStatus2WithoutARequest) {
  // Code 9 has no meaning of its own and must be treated as a refusal, not as a reason to ask.
  for (int code : {int{kAuthorizationDenied}, int{kAuthorizationRestricted}, 9}) {
    HelperRun helper;
    helper.authorization.code = code;
    EXPECT_EQ(helper.run({}), 2);
    EXPECT_EQ(helper.out.lines(), std::vector<json>({kPermissionDenied}));
    EXPECT_EQ(helper.ends.statuses, std::vector<int>({2}));
    // The line was flushed before the process was ended.
    EXPECT_EQ(helper.ends.flushedText.front(), helper.out.text());
    EXPECT_TRUE(helper.authorization.requests.empty());
    EXPECT_EQ(helper.enginesMade, 0);
  }
}

TEST(Permission, NotDeterminedAsksAndFollowsTheAnswer) {
  for (bool granted : {true, false}) {
    HelperRun helper;
    helper.authorization.code = kAuthorizationNotDetermined;
    // Runs while the helper is inside its timed wait, so the answer comes after the request and
    // before the timeout. A failed ASSERT here leaves only the lambda, not the test.
    helper.clock.duringWait = [&helper, granted] {
      ASSERT_EQ(helper.authorization.requests.size(), 1u);
      helper.authorization.requests.front()(granted);
    };
    const int status = helper.run({"--duration", "1"});
    EXPECT_EQ(helper.clock.signalWaits, std::vector<double>({30}));
    if (granted) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(helper.enginesMade, 1);
      // Only the last line is compared, because a granted run writes its ready line first.
      EXPECT_EQ(helper.out.lines().back(), json({{"type", "stopped"}}));
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(helper.out.lines(), std::vector<json>({kPermissionDenied}));
      EXPECT_EQ(helper.enginesMade, 0);
    }
  }
}

TEST(Permission, NoAnswerWithin30SecondsIsADenialAndALateAnswerChangesNothing) {
  HelperRun helper;
  helper.authorization.code = kAuthorizationNotDetermined;
  // No duringWait is set, so nobody answers and the fake clock moves on by the full limit of the
  // wait.
  const double before = helper.clock.now;
  EXPECT_EQ(helper.run({}), 2);
  EXPECT_EQ(helper.clock.now - before, 30);
  EXPECT_EQ(helper.out.lines(), std::vector<json>({kPermissionDenied}));
  // The completion still owns the shared answer: calling it now is safe and writes nothing.
  ASSERT_EQ(helper.authorization.requests.size(), 1u);
  helper.authorization.requests.front()(true);
  EXPECT_EQ(helper.out.lines(), std::vector<json>({kPermissionDenied}));
  EXPECT_EQ(helper.enginesMade, 0);
}

TEST(Run, StartFailureWritesOnlyTheErrorAndEndsWithStatus1) {
  HelperRun helper;
  // The quotes inside the message must be escaped in the output; otherwise the line would not
  // parse back to this text.
  helper.startError = "Could not open the microphone \"mic\": No such entity.";
  EXPECT_EQ(helper.run({"--duration", "3"}), 1);
  EXPECT_EQ(
      helper.out.lines(),
      std::vector<json>({{{"type", "error"},
                          {"message", "Could not open the microphone \"mic\": No such entity."}}}));
  EXPECT_EQ(helper.ends.statuses, std::vector<int>({1}));
  EXPECT_TRUE(helper.clock.sleeps.empty()) << "no run after a failed start";
  // The tap stays installed; nothing is cleaned up before the process ends.
  EXPECT_EQ(helper.engineCallsAtEnd,
            std::vector<std::string>({"inputFormat", "installTap", "start"}));
}

TEST(Run, LastsTheDurationFromAfterTheStartThenStopsAndReportsStopped) {
  HelperRun helper;
  helper.authorization.code = kAuthorizationNotDetermined;
  helper.clock.duringWait = [&helper] {
    helper.clock.now += 4;  // the answer takes a while
    helper.authorization.requests.front()(true);
  };
  helper.startSeconds = 3;
  const double origin = helper.clock.now;
  EXPECT_EQ(helper.run({"--duration", "2.5"}), 0);
  // 4 s for the answer and 3 s for the start do not count against the 2.5 s run.
  EXPECT_DOUBLE_EQ(helper.clock.now - origin, 4 + 3 + 2.5);
  EXPECT_EQ(helper.out.lines(),
            std::vector<json>({{{"type", "ready"}, {"channels", 1}, {"sampleRate", 44100.0}},
                               {{"type", "stopped"}}}));
  // Read from the live log, since engineCallsAtEnd stays empty in a run that returns normally. The
  // order matters: the tap is removed before the engine is stopped.
  EXPECT_EQ(helper.engineLog->calls,
            std::vector<std::string>({"inputFormat", "installTap", "start", "removeTap", "stop"}));
  EXPECT_TRUE(helper.sessionLog->destroyed) << "the stop sequence releases the recogniser";
  EXPECT_TRUE(helper.ends.statuses.empty());
}

TEST(Run, WithoutADurationLasts1800Seconds) {
  HelperRun helper;
  const double origin = helper.clock.now;
  // A duration that is not a number counts as none given, so the default length applies.
  EXPECT_EQ(helper.run({"--duration", "nan"}), 0);
  EXPECT_DOUBLE_EQ(helper.clock.now - origin, 1800);
  // The long run is made of many short sleeps, none longer than the slice limit.
  for (double slice : helper.clock.sleeps) EXPECT_LE(slice, kMaxSleepSliceSeconds);
}

TEST(Deadline, FarAndInfiniteDeadlinesNeverComeAndNeverOverflow) {
  const double now = 12345.678;
  for (double duration :
       {1e300, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()}) {
    // Adding 1e300 or more to now leaves either a huge double or infinity. The remaining time
    // stays huge even 1e12 seconds later, so both checks get the capped slice.
    const double deadline = now + duration;
    EXPECT_EQ(nextSleepSeconds(deadline, now), kMaxSleepSliceSeconds) << duration;
    EXPECT_EQ(nextSleepSeconds(deadline, now + 1e12), kMaxSleepSliceSeconds) << duration;
  }
  // Exact comparison works because 0.25 is a multiple of the spacing between doubles near 12345,
  // so neither the sum nor the difference is rounded.
  EXPECT_EQ(nextSleepSeconds(now + 0.25, now), 0.25);
  EXPECT_LE(nextSleepSeconds(now, now), 0);
  EXPECT_LE(nextSleepSeconds(now - 1, now), 0);
}

TEST(Deadline, RealClockSleepsOfHugeLengthsAreBounded) {
  // A sleep or wait asked for an absurd length is cut to one slice rather than overflowing the
  // clock's integer type; a zero wait returns at once either way.
  SteadyHelperClock clock;
  // Starts with one signal available, so the infinite wait below returns at once by taking it; the
  // failed try_acquire then proves it was used up.
  std::binary_semaphore semaphore{1};
  clock.waitForSignal(semaphore, std::numeric_limits<double>::infinity());  // takes the signal
  EXPECT_FALSE(semaphore.try_acquire());
  clock.sleepFor(-5);
  const double before = clock.nowSeconds();
  // The semaphore is empty by now, so this can only end by timing out. One second is a loose bound
  // that tolerates a slow machine.
  clock.waitForSignal(semaphore, 0);
  EXPECT_LT(clock.nowSeconds() - before, 1.0);
}

}  // namespace
}  // namespace kavlo::recognition
