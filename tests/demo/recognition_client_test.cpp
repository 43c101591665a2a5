// The recognition client against scripted helpers: what a run and a status query report for a
// helper that follows its protocol, and the problem it names when one does not.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fstream>

#include "recognition_client.h"

namespace kavlo::demo {
namespace {

// Runs listen and queryStatus from the recognition client against real child programs, so process
// start, output parsing and exit status are all exercised together. Each case is a shell script
// written to gtest's temporary folder; it prints canned JSON lines and ends with a chosen exit
// status. The tests then compare the returned result with the case's row, both the values the
// helper reported and the client's own verdict in problem. A case name becomes part of the
// script's file name and of the failure message.
std::string script(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // The temporary stream is destroyed at the end of the previous statement, so the text is flushed
  // and the file closed before it is made executable and run.
  chmod(path.c_str(), 0755);
  return path;
}

const std::string kReady = R"(echo '{"type":"ready","channels":2,"sampleRate":48000}')";
const std::string kMatch =
    R"(echo '{"type":"match","title":"Kavlo Demo Tune","artist":"kavlo-demo","subtitle":"",)"
    R"("appleMusicID":"","shazamID":"","webURL":"","genres":[],"matchOffsetSeconds":0.5,)"
    R"("predictedOffsetSeconds":1.5,"frequencySkew":0.0,"confidence":0.9}')";

// error and problem are independent: a helper that reports a denied permission and exits with 2
// has followed the protocol, so problem stays empty, while the same line with exit status 0 fills
// both. The good script checks its own arguments and environment and exits with 9 or 8 before
// printing anything if they are wrong.
TEST(RecognitionListen, OutcomesOfGoodAndMisbehavingHelpers) {
  struct Case {
    const char* name;
    std::string body;
    size_t matches;
    bool stopped;
    const char* error;    // the helper's own error message
    const char* problem;  // what the client says is wrong ("" for nothing)
  } cases[] = {
      {"good",
       "[ \"$1 $2\" = \"--duration 1.5\" ] || exit 9\n"
       "[ -n \"$KAVLO_RECOGNITION_CATALOG\" ] || exit 8\n" +
           kReady + "\n" + kMatch + "\necho '{\"type\":\"no-match\",\"error\":\"\"}'\n" +
           "echo '{\"type\":\"stopped\"}'",
       1, true, "", ""},
      {"denied", R"(echo '{"type":"error","message":"microphone_permission_denied"}'; exit 2)", 0,
       false, "microphone_permission_denied", ""},
      {"denied-wrong-status",
       R"(echo '{"type":"error","message":"microphone_permission_denied"}'; exit 0)", 0, false,
       "microphone_permission_denied", "error line followed by exit status 0"},
      {"no-stopped", kReady + "\nexit 0", 0, false, "",
       "ended before its deadline without a stopped line (exit status 0)"},
      {"stopped-then-failure", kReady + "\necho '{\"type\":\"stopped\"}'; exit 1", 0, true, "",
       "stopped, then exit status 1"},
      {"no-ready", "exit 0", 0, false, "", "ended without a ready line (exit status 0)"},
      {"stray-line", kReady + "\necho 'listening...'\necho '{\"type\":\"stopped\"}'", 0, true, "",
       "unexpected line: listening..."},
  };
  for (const Case& c : cases) {
    int readyCalls = 0;
    ListenResult r = listen(
        script(std::string("fake-recognition-") + c.name, c.body), 1.5, "/tmp/catalog.sqlite",
        [&] { ++readyCalls; }, [](const nlohmann::json&) {}, [] { return true; });
    EXPECT_EQ(r.matches.size(), c.matches) << c.name;
    EXPECT_EQ(r.stopped, c.stopped) << c.name;
    EXPECT_EQ(r.errorMessage, c.error) << c.name;
    EXPECT_EQ(r.problem, c.problem) << c.name;
    // The ready callback has to run exactly once when a ready line was seen and not at all
    // otherwise, as in the denied and no-ready cases.
    EXPECT_EQ(readyCalls, r.ready ? 1 : 0) << c.name;
  }
}

TEST(RecognitionStatus, OneStatusLineAndExitZeroOrAProblem) {
  StatusResult good = queryStatus(
      script(
          "fake-status-good",
          R"([ "$1" = "--status" ] || exit 9; echo '{"type":"status","available":true,"authorizationStatus":"authorized"}')"),
      Seconds(5));
  EXPECT_EQ(good.authorizationStatus, "authorized");
  EXPECT_EQ(good.problem, "");

  struct Case {
    const char* name;
    const char* body;
  } bad[] = {
      {"exit-1",
       R"(echo '{"type":"status","available":true,"authorizationStatus":"denied"}'; exit 1)"},
      {"no-line", "exit 0"},
      {"two-lines",
       R"(echo '{"type":"status","available":true,"authorizationStatus":"denied"}'; echo '{"type":"ready"}')"},
      {"wrong-type",
       R"(echo '{"type":"status","available":"yes","authorizationStatus":"denied"}')"},
  };
  // The scripts break one rule each: exit status, a missing line, a second line, or a field of the
  // wrong JSON type. Even when the line itself was readable, as in exit-1, no authorization status
  // may be handed out.
  for (const Case& c : bad) {
    StatusResult r = queryStatus(script(std::string("fake-status-") + c.name, c.body), Seconds(5));
    EXPECT_FALSE(r.authorizationStatus) << c.name;
    EXPECT_FALSE(r.problem.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kavlo::demo
