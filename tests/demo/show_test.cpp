// The show against scripted output helpers: a helper that follows the protocol lets the show
// complete; one that answers wrongly, or stops answering, makes it fail with a one-line reason
// (the demo must never report success for a misbehaving helper). The scripted helpers are small
// shell programs that answer each command with canned events.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fstream>

#include "output_client.h"
#include "run_report.h"
#include "show.h"
#include "terminal.h"

namespace kavlo::demo {
namespace {

// Plays a whole show against a shell script that stands in for the output helper, and checks how
// the show ends. The constants hold shell fragments that print the events for one command; Script
// collects them, writeScript turns them into a program, and runShow starts it, waits for ready,
// runs the show and closes it. A failing case swaps a single fragment of the well-behaved Script,
// so the reason in the run report can be traced to that one change.
const std::string kSteady = R"(echo '{"event":"decoder-state","phase":"steady","count":1}'; )"
                            R"(echo '{"event":"decoder-state","phase":"settled","count":1}')";
// The fragment ends with a separator so that another echo can follow it directly, as kTransition
// and the wrong-count case do.
const std::string kCadence = R"(echo '{"event":"cadence","layer":"A","phaseComplete":true}'; )"
                             R"(echo '{"event":"cadence","layer":"B","phaseComplete":true}'; )";
// Uses kCadence while being initialized, which works because constants in one source file are
// initialized from top to bottom; keep kCadence above it.
const std::string kTransition =
    R"(echo '{"event":"decoder-state","phase":"transition","count":2}'; )" + kCadence +
    R"(echo '{"event":"decoder-state","phase":"settled","count":1}')";
// The path is cut out of the received command with sed and sent back, so one fragment serves both
// clips. Quoting the variables keeps the space in "/clips/b b.mp4" intact.
const std::string kPrepared =
    R"sh(p=$(printf '%s' "$line" | sed 's/.*"path":"\([^"]*\)".*/\1/'); )sh"
    R"sh(echo "{\"event\":\"prepared\",\"message\":\"\",\"path\":\"$p\"}")sh";

// Answers of a helper that follows the protocol; a case replaces some of them.
struct Script {
  // Printed once at startup, before the script reads any command.
  std::string first = R"(echo '{"event":"ready","displayId":1,"width":1280,"height":720}')";
  std::string prepare = kPrepared;
  // The show's five state commands: deck A, crossfade to B, blackout on, blackout off, back to A.
  std::string states[5] = {kSteady, kTransition, kSteady, kSteady, kTransition};
};

// The generated program reads one command per line and picks the answer by the type text inside
// it. State commands are counted in n, so the answer depends on their position and not on their
// content; a sixth one would match no branch and get no answer.
std::string writeScript(const Script& s, const std::string& name) {
  std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream out(path);
  out << "#!/bin/sh\n"
      << s.first << "\nn=0\nwhile IFS= read -r line; do\n  case \"$line\" in\n"
      << "    *'\"type\":\"raise\"'*) echo "
         "'{\"event\":\"raise-rejected\",\"requestId\":\"kavlo-demo-1\"}' ;;\n"
      << "    *'\"type\":\"prepare\"'*) " << s.prepare << " ;;\n"
      << "    *'\"type\":\"close\"'*) exit 0 ;;\n"
      << "    *'\"type\":\"state\"'*) n=$((n+1))\n      case $n in\n";
  // The shell counter is raised before it is compared, so labels start at 1: states[0] answers the
  // first state command and states[4] the fifth.
  for (int i = 0; i < 5; ++i) out << "        " << i + 1 << ") " << s.states[i] << " ;;\n";
  out << "      esac ;;\n  esac\ndone\n";
  // Closing writes out buffered text; the client starts this file as a program as soon as the path
  // is returned.
  out.close();
  chmod(path.c_str(), 0755);
  return path;
}

struct Outcome {
  bool ready = false;
  bool noDisplay = false;
  bool completed = false;
  bool closed = false;
  RunReport report;
};

Outcome runShow(const Script& script, const std::string& name) {
  Outcome outcome;
  OutputClient client;
  Result<void> started = client.start({writeScript(script, name), std::nullopt, false, true});
  // An ASSERT cannot be used here, because it returns without a value and this function returns an
  // Outcome.
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  Terminal terminal;
  LayerInput a{"/clips/a.mp4", "", 30, "cfr", 0, 4.0};
  LayerInput b{"/clips/b b.mp4", "", 30, "cfr", 0, 4.0};
  Show show(client, terminal, outcome.report, ShowConfig{a, b, 0.1, std::nullopt, "", nullptr, {}});
  outcome.ready = show.awaitReady(&outcome.noDisplay);
  // Without a ready helper the show is neither run nor closed, so completed and closed keep their
  // false defaults.
  if (!outcome.ready) return outcome;
  outcome.completed = show.run();
  outcome.closed = show.close();
  return outcome;
}

TEST(Show, CompletesAgainstAHelperThatFollowsTheProtocol) {
  Outcome o = runShow(Script{}, "fake-helper-good");
  EXPECT_TRUE(o.ready);
  EXPECT_TRUE(o.completed);
  EXPECT_TRUE(o.closed);
  // The message operand is evaluated only when the expectation fails, that is when failure holds a
  // value, so the dereference does not touch an empty optional.
  EXPECT_FALSE(o.report.failed()) << *o.report.failure;
}

TEST(Show, NoDisplayAnswerIsASkipNotAFailure) {
  Script s;
  s.first = R"(echo '{"event":"error","message":"No display is available."}'; exit 0)";
  Outcome o = runShow(s, "fake-helper-nodisplay");
  EXPECT_FALSE(o.ready);
  EXPECT_TRUE(o.noDisplay);
  EXPECT_FALSE(o.report.failed()) << *o.report.failure;
}

TEST(Show, EveryMisbehaviourFailsWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Script&)> change;
    const char* reason;
  } cases[] = {
      {"prepare-error",
       [](Script& s) {
         s.prepare =
             R"(echo '{"event":"prepare-error","message":"cannot open","path":"/clips/a.mp4"}')";
       },
       "output helper cannot prepare /clips/a.mp4: cannot open"},
      {"wrong-phase", [](Script& s) { s.states[0] = kTransition; },
       "output helper answered decoder-state \"transition\", expected \"steady\""},
      {"wrong-count",
       [](Script& s) {
         // Only the last count differs from kTransition: two decoders are right during the
         // transition, but one must remain once it has settled.
         s.states[1] = R"(echo '{"event":"decoder-state","phase":"transition","count":2}'; )" +
                       kCadence + R"(echo '{"event":"decoder-state","phase":"settled","count":2}')";
       },
       "output helper reported 2 active decoders when settled, expected 1"},
      {"no-cadence",
       [](Script& s) {
         // The same decoder-state events as kTransition with the cadence reports left out, on the
         // fifth command, the fade back to A.
         s.states[4] = R"(echo '{"event":"decoder-state","phase":"transition","count":2}'; )"
                       R"(echo '{"event":"decoder-state","phase":"settled","count":1}')";
       },
       "output helper settled without a completed cadence report from both decks"},
      {"not-an-event", [](Script& s) { s.states[0] = "echo 'decoder ok'"; },
       "output helper wrote a line that is no event"},
      {"error-event",
       [](Script& s) {
         s.states[2] = R"(echo '{"event":"error","message":"Invalid JSON command."}')";
       },
       "output helper: Invalid JSON command."},
      {"ends-mid-show", [](Script& s) { s.states[2] = "exit 0"; },
       "output helper ended while the demo waited for \"decoder-state\" answer"},
      {"escape", [](Script& s) { s.states[3] = R"(echo '{"event":"close-request"}'; exit 0)"; },
       "the output window was closed (Escape) before the show ended"},
  };
  for (const Case& c : cases) {
    Script s;
    c.change(s);
    Outcome o = runShow(s, std::string("fake-helper-") + c.name);
    EXPECT_TRUE(o.ready) << c.name;
    EXPECT_FALSE(o.completed) << c.name;
    // Stops the test here if no failure was recorded, since the next line dereferences it.
    ASSERT_TRUE(o.report.failed()) << c.name;
    EXPECT_EQ(*o.report.failure, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace kavlo::demo
