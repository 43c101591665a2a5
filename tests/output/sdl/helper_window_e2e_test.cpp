// kavlo-native-output-helper's window end to end: "ready", placement on one and on two displays,
// the black window in a screenshot, Escape, "close", bad lines, the end of standard input and
// launching without a display. Needs DISPLAY (a private Xvfb with one 1920x1080 screen) and, for
// the two-display cases, KAVLO_TEST_DUAL_DISPLAY (a private Xorg with two 1920x1080 displays side
// by side); scripts/with-test-servers.sh provides both.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_env.h"

namespace kavlo::output::sdl {
namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::Rgb;
using kavlo::testing::runCommand;
using kavlo::testing::Seconds;
using nlohmann::json;

// The helper built beside this test (the shared binPath() does not see this test's build folder).
const std::string kHelper = std::string(KAVLO_BIN_DIR) + "/kavlo-native-output-helper";
// Painted on the root window and matched exactly by isDesktop; no channel is 0, so a desktop pixel
// can't pass for the output window's black.
constexpr int kDesktopRed = 0x30, kDesktopGreen = 0x70, kDesktopBlue = 0x50;

// Keeps the process together with the X display it was started for, so that windowId asks the same
// server. The display is startHelper's argument, even when the environment passed in names another
// one.
struct Helper {
  std::unique_ptr<ChildProcess> process;
  std::string display;
};

// Starts the helper without waiting for anything: tests read "ready" themselves. Entries in env
// win over the defaults filled in here.
Helper startHelper(const std::string& display, std::vector<std::string> args = {},
                   std::map<std::string, std::optional<std::string>> env = {}) {
  LaunchOptions options;
  options.executable = kHelper;
  options.args = std::move(args);
  options.env = std::move(env);
  // Tests for the key, not for a value: an entry holding nullopt counts as given and keeps the
  // default display out, which the no-display cases rely on.
  if (!options.env.count("DISPLAY")) options.env["DISPLAY"] = display;
  // Escape closes unless a test says otherwise, whatever the test's own environment holds.
  if (!options.env.count("KAVLO_DISABLE_OUTPUT_CLOSE_SHORTCUTS")) {
    options.env["KAVLO_DISABLE_OUTPUT_CLOSE_SHORTCUTS"] = std::nullopt;
  }
  return Helper{std::make_unique<ChildProcess>(options), display};
}

// Gives nullopt only when no line came in time. A line that isn't JSON comes back wrapped under
// "unparsable", so a comparison with the expected event fails and prints the offending text.
std::optional<json> readEvent(ChildProcess& process, double seconds = 15) {
  auto line = process.readStdoutLine(Seconds(seconds));
  if (!line) return std::nullopt;
  // The false turns exceptions off; a parse error yields a discarded value, checked next.
  auto parsed = json::parse(*line, nullptr, false);
  if (parsed.is_discarded()) return json{{"unparsable", *line}};
  return parsed;
}

// True only if the process ended in time, by itself rather than by a signal, and with code 0.
bool exitedWithin(ChildProcess& process, double seconds) {
  auto status = process.waitExit(Seconds(seconds));
  return status && status->exited && status->code == 0;
}

// The X id of the helper's output window, once it is mapped (a helper that just ended may still
// have its window listed for a moment, hence the process id; every condition must hold).
std::string windowId(const Helper& helper) {
  const std::string pid = std::to_string(helper.process->pid());
  // Polls up to 50 times with 100 ms pauses, about five seconds plus the time of the searches,
  // then gives up with an empty id, which callers must check before using it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto result =
        runCommand("DISPLAY=" + helper.display + " xdotool search --all --onlyvisible --pid " +
                   pid + " --name '^Kavlo Native Output$' 2>/dev/null");
    std::istringstream lines(result.output);
    std::string id;
    // Takes the first id listed; empty output makes the extraction fail and the loop goes on.
    if (result.status == 0 && (lines >> id)) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// The -1 defaults mark values that were never read. Zero would not do, since a window at 0,0 is a
// valid result in the two-display tests.
struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};
// Reads the KEY=VALUE lines of xdotool's shell format: "X=320" splits at index 1 into key "X" and
// value 320. Lines without "=" and other keys are skipped, so a failed command leaves every field
// at -1.
Geometry windowGeometry(const std::string& display, const std::string& id) {
  auto result = runCommand("DISPLAY=" + display + " xdotool getwindowgeometry --shell " + id);
  Geometry geometry;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") geometry.x = value;
    if (key == "Y") geometry.y = value;
    if (key == "WIDTH") geometry.width = value;
    if (key == "HEIGHT") geometry.height = value;
  }
  return geometry;
}

// Sends Escape (press and release) to the window. The helper may end between the two, so that
// the release finds no window: xdotool's status says nothing about the press.
void pressEscape(const std::string& display, const std::string& id) {
  runCommand("DISPLAY=" + display + " xdotool key --window " + id + " Escape 2>/dev/null");
}

bool isBlack(const Rgb& pixel) {
  return pixel.r == 0 && pixel.g == 0 && pixel.b == 0;
}
bool isDesktop(const Rgb& pixel) {
  return pixel.r == kDesktopRed && pixel.g == kDesktopGreen && pixel.b == kDesktopBlue;
}

// A screenshot once the window's first picture is up (its centre turned black).
std::optional<kavlo::testing::Screenshot> shotWhenBlackAt(const std::string& display, int x,
                                                          int y) {
  // Keeps the latest capture, so that after 40 tries the caller still gets a picture and its own
  // pixel checks report which points are wrong. The result is empty only if the last capture
  // failed.
  std::optional<kavlo::testing::Screenshot> shot;
  for (int attempt = 0; attempt < 40; ++attempt) {
    shot = kavlo::testing::captureScreen(display);
    if (shot && isBlack(shot->at(x, y))) return shot;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return shot;
}

// Each test starts from a desktop painted in the known colour, with the output windows of earlier
// helpers given time to go.
class HelperWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = kavlo::testing::envOr("DISPLAY");
    ASSERT_FALSE(display_.empty()) << "DISPLAY must name the test X server";
    paintDesktop(display_);
  }
  // A helper of an earlier test may still have its window (and the keyboard focus) for a moment
  // after it ended; keys sent meanwhile can hit that window as it goes.
  static void waitForNoOutputWindow(const std::string& display) {
    // Searches for any window of that name, visible or not and whatever its process, unlike
    // windowId. After about five seconds it returns without failing the test.
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto result = runCommand("DISPLAY=" + display +
                               " xdotool search --name '^Kavlo Native Output$' 2>/dev/null");
      if (result.output.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Static and given the display, so that the two-display fixture can use it on its own server. A
  // failed ASSERT leaves only this function, but gtest then skips the test body because the
  // failure happened during SetUp.
  static void paintDesktop(const std::string& display) {
    waitForNoOutputWindow(display);
    char color[16];
    std::snprintf(color, sizeof color, "#%02x%02x%02x", kDesktopRed, kDesktopGreen, kDesktopBlue);
    ASSERT_EQ(runCommand("DISPLAY=" + display + " xsetroot -solid '" + color + "'").status, 0);
  }
  // Tests call this after waiting for the exit, so that whatever was written up to the end is
  // included.
  static void expectSilentStderr(ChildProcess& process) {
    EXPECT_TRUE(process.drainStderr().empty()) << "the helper wrote to standard error";
  }
  std::string display_;
};

TEST_F(HelperWindowTest, ReadyCentredBlackWindowAndCloseEndsWithoutOutput) {
  auto helper = startHelper(display_);
  auto& process = *helper.process;
  ASSERT_TRUE(process.started());
  auto ready = readEvent(process);
  ASSERT_TRUE(ready);
  // 1920x1080 visible frame: 1280 points wide at most, 16:9, centred.
  EXPECT_EQ(*ready, (json{{"event", "ready"}, {"displayId", 1}, {"width", 1280}, {"height", 720}}));

  const std::string id = windowId(helper);
  ASSERT_FALSE(id.empty());
  const Geometry geometry = windowGeometry(display_, id);
  // Centred: (1920 - 1280) / 2 = 320 and (1080 - 720) / 2 = 180.
  EXPECT_EQ(geometry.x, 320);
  EXPECT_EQ(geometry.y, 180);
  EXPECT_EQ(geometry.width, 1280);
  EXPECT_EQ(geometry.height, 720);

  auto shot = shotWhenBlackAt(display_, 960, 540);
  ASSERT_TRUE(shot);
  // The window's four corner pixels and its centre. The last column is 320 + 1280 - 1 = 1599 and
  // the last row 180 + 720 - 1 = 899. Spelling out the first std::pair gives the list its element
  // type.
  for (auto [x, y] : {std::pair{320, 180}, {1599, 180}, {320, 899}, {1599, 899}, {960, 540}}) {
    EXPECT_TRUE(isBlack(shot->at(x, y))) << "inside at " << x << "," << y;
  }
  // One pixel beyond each edge, plus a point near the screen's corner: a window one pixel too
  // large or shifted fails here.
  for (auto [x, y] : {std::pair{319, 540}, {1600, 540}, {960, 179}, {960, 900}, {5, 5}}) {
    EXPECT_TRUE(isDesktop(shot->at(x, y))) << "outside at " << x << "," << y;
  }

  ASSERT_TRUE(process.writeLine(R"({"type":"close"})"));
  EXPECT_TRUE(exitedWithin(process, 10));
  // Ending on command writes no event, whereas Escape announces itself with "close-request".
  EXPECT_TRUE(process.drainStdout().empty());
  expectSilentStderr(process);
}

TEST_F(HelperWindowTest, EscapeGivesOneCloseRequestAndEnds) {
  auto helper = startHelper(display_);
  auto& process = *helper.process;
  ASSERT_TRUE(readEvent(process));
  const std::string id = windowId(helper);
  ASSERT_FALSE(id.empty());
  pressEscape(display_, id);
  auto event = readEvent(process, 10);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (json{{"event", "close-request"}}));
  // No "close" is sent: after its request the helper ends by itself.
  EXPECT_TRUE(exitedWithin(process, 10));
  EXPECT_TRUE(process.drainStdout().empty()) << "more than one line after Escape";
  expectSilentStderr(process);
}

TEST_F(HelperWindowTest, EscapeDoesNothingWhenCloseShortcutsAreDisabled) {
  auto helper = startHelper(display_, {}, {{"KAVLO_DISABLE_OUTPUT_CLOSE_SHORTCUTS", "1"}});
  auto& process = *helper.process;
  ASSERT_TRUE(readEvent(process));
  const std::string id = windowId(helper);
  ASSERT_FALSE(id.empty());
  pressEscape(display_, id);
  // Both checks are needed: silence alone would also fit a helper that ended without a word, so
  // the process must still be running after the wait.
  EXPECT_FALSE(process.readStdoutLine(Seconds(1.5)));
  EXPECT_FALSE(process.waitExit(Seconds(0.1)));
  // The variable turns off only the shortcut; the command still ends the helper.
  ASSERT_TRUE(process.writeLine(R"({"type":"close"})"));
  EXPECT_TRUE(exitedWithin(process, 10));
  expectSilentStderr(process);
}

TEST_F(HelperWindowTest, MalformedLineIsReportedAndTheNextLineStillWorks) {
  auto helper = startHelper(display_);
  auto& process = *helper.process;
  ASSERT_TRUE(readEvent(process));
  // The closing brace is missing. The error arrives as an event on standard output, while standard
  // error stays silent.
  ASSERT_TRUE(process.writeLine("{\"type\": \"raise\""));
  auto error = readEvent(process);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (json{{"event", "error"}, {"message", "Invalid JSON command."}}));
  ASSERT_TRUE(process.writeLine(R"({"type":"raise","requestId":"after-bad-line"})"));
  auto answer = readEvent(process);
  ASSERT_TRUE(answer);
  // The answer carries the request's id unchanged, which shows that it belongs to the second line
  // and that nothing of the bad one was left over.
  EXPECT_EQ(*answer, (json{{"event", "raise-rejected"}, {"requestId", "after-bad-line"}}));
  ASSERT_TRUE(process.writeLine(R"({"type":"close"})"));
  EXPECT_TRUE(exitedWithin(process, 10));
  expectSilentStderr(process);
}

TEST_F(HelperWindowTest, EndOfInputLeavesTheWindowUp) {
  auto helper = startHelper(display_);
  auto& process = *helper.process;
  ASSERT_TRUE(readEvent(process));
  // From here no command can reach the helper, so the test has to end it through its window.
  process.closeStdin();
  EXPECT_FALSE(process.readStdoutLine(Seconds(1.5)));
  EXPECT_FALSE(process.waitExit(Seconds(0.1))) << "the helper ended at the end of its input";
  const std::string id = windowId(helper);
  ASSERT_FALSE(id.empty());
  // Escape still closes it.
  pressEscape(display_, id);
  auto event = readEvent(process, 10);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (json{{"event", "close-request"}}));
  EXPECT_TRUE(exitedWithin(process, 10));
  expectSilentStderr(process);
}

// A failed launch is still an orderly one: exactly one error event, nothing on standard error and
// exit code 0.
TEST_F(HelperWindowTest, WithoutAnXServerTheOnlyLineIsNoDisplay) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
  };
  const std::vector<Case> cases = {
      {"no DISPLAY", std::nullopt},
      {"a display nobody serves", std::string(":4999")},
      {"SDL's dummy driver asked for", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> env{{"DISPLAY", c.display}};
    // The case is recognised by its name, and its nullopt display is replaced here by the working
    // one. Without the word "dummy" it would merely repeat the first case.
    if (std::string(c.name).find("dummy") != std::string::npos) {
      env["DISPLAY"] = display_;
      env["SDL_VIDEODRIVER"] = "dummy";
    }
    auto helper = startHelper(display_, {}, env);
    auto& process = *helper.process;
    auto event = readEvent(process);
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(*event, (json{{"event", "error"}, {"message", "No display is available."}}))
        << c.name;
    EXPECT_TRUE(exitedWithin(process, 10)) << c.name;
    EXPECT_TRUE(process.drainStdout().empty()) << c.name;
    expectSilentStderr(process);
  }
}

// Replaces the base SetUp without calling it, so display_ stays empty and these tests must use
// dual_. GTEST_SKIP also keeps the test body from running.
class HelperTwoDisplaysTest : public HelperWindowTest {
 protected:
  void SetUp() override {
    dual_ = kavlo::testing::envOr("KAVLO_TEST_DUAL_DISPLAY");
    if (dual_.empty()) GTEST_SKIP() << "no two-display X server (KAVLO_TEST_DUAL_DISPLAY)";
    // A freshly configured dummy server reports its second output to clients that read the
    // current configuration (as SDL does) only after one full RandR query.
    ASSERT_EQ(runCommand("DISPLAY=" + dual_ + " xrandr --query >/dev/null 2>&1").status, 0);
    paintDesktop(dual_);
  }
  std::string dual_;
};

TEST_F(HelperTwoDisplaysTest, DisplayIdTwoCoversTheSecondDisplay) {
  auto helper = startHelper(dual_, {"--display-id", "2"});
  auto& process = *helper.process;
  auto ready = readEvent(process);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready,
            (json{{"event", "ready"}, {"displayId", 2}, {"width", 1920}, {"height", 1080}}));
  const std::string id = windowId(helper);
  ASSERT_FALSE(id.empty());
  const Geometry geometry = windowGeometry(dual_, id);
  // The second display begins where the first one's 1920 columns end. The window fills it
  // entirely, unlike the centred 1280x720 window on a single display.
  EXPECT_EQ(geometry.x, 1920);
  EXPECT_EQ(geometry.y, 0);
  EXPECT_EQ(geometry.width, 1920);
  EXPECT_EQ(geometry.height, 1080);
  auto shot = shotWhenBlackAt(dual_, 1920 + 960, 540);
  ASSERT_TRUE(shot);
  // Two displays of 1920 columns. This is an ASSERT because the points below reach column 3839.
  ASSERT_EQ(shot->width, 3840);
  for (auto [x, y] : {std::pair{1920, 0}, {3839, 0}, {1920, 1079}, {3839, 1079}}) {
    EXPECT_TRUE(isBlack(shot->at(x, y))) << "second display at " << x << "," << y;
  }
  // Column 1919 is the last one of the first display, directly beside the window.
  for (auto [x, y] : {std::pair{1919, 540}, {960, 540}, {0, 0}}) {
    EXPECT_TRUE(isDesktop(shot->at(x, y))) << "first display at " << x << "," << y;
  }
  ASSERT_TRUE(process.writeLine(R"({"type":"close"})"));
  EXPECT_TRUE(exitedWithin(process, 10));
  expectSilentStderr(process);
}

// An id that no display has, an id in hexadecimal notation and no id at all give the same result.
// "0x2" must not be taken for display 2, which exists here.
TEST_F(HelperTwoDisplaysTest, UnknownDisplayIdFallsBackToTheMainScreen) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--display-id", "7"}, {"--display-id", "0x2"}, {}}) {
    auto helper = startHelper(dual_, args);
    auto& process = *helper.process;
    auto ready = readEvent(process);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready,
              (json{{"event", "ready"}, {"displayId", 1}, {"width", 1920}, {"height", 1080}}));
    const std::string id = windowId(helper);
    ASSERT_FALSE(id.empty());
    const Geometry geometry = windowGeometry(dual_, id);
    EXPECT_EQ(geometry.x, 0);
    EXPECT_EQ(geometry.y, 0);
    EXPECT_EQ(geometry.width, 1920);
    // Each round ends its helper before the next one starts, so two output windows don't compete
    // for the main screen.
    ASSERT_TRUE(process.writeLine(R"({"type":"close"})"));
    EXPECT_TRUE(exitedWithin(process, 10));
    expectSilentStderr(process);
  }
}

}  // namespace
}  // namespace kavlo::output::sdl
