// kavlo-native-output-helper's video end to end: clips made at test time play on the two decks,
// crossfade, transition with its decoder-state events, blackout, a looped segment of a clip whose
// frames show their number, asset preparation, raise without the switch, and the cadence reports
// with the frame probe on and off; media paths that are not local regular files (addresses, FIFOs,
// NUL characters, oversized pictures) refused without harm. Needs DISPLAY (a private Xvfb with one
// 1920x1080 screen), as scripts/with-test-servers.sh provides; the window is then 1280x720 in the
// middle of the screen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "clips.h"
#include "test_env.h"

namespace kavlo::output::ffmpeg {
namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::Rgb;
using kavlo::testing::Seconds;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kHelper = std::string(KAVLO_BIN_DIR) + "/kavlo-native-output-helper";
constexpr int kCentreX = 960;
constexpr int kCentreY = 540;
const std::string kDigest(64, 'a');

struct Clips {
  static const Clips& get() {
    static const Clips clips;
    return clips;
  }
  std::string dir, red, blue, numbered, oversized;
  bool ok = false;

 private:
  Clips() {
    dir = kavlo::testing::makeTempDir("kavlo-video-e2e");
    red = dir + "/red.mp4";
    blue = dir + "/blue.mp4";
    numbered = dir + "/numbered.mp4";
    oversized = dir + "/oversized.mkv";
    kavlo::testing::ClipFormat format;
    format.width = 640;
    format.height = 360;
    format.seconds = 10;
    ok = kavlo::testing::makeColourClip(red, "red", format) &&
         kavlo::testing::makeColourClip(blue, "blue", format) &&
         kavlo::testing::makeNumberedClip(numbered, format) &&
         kavlo::testing::makeOversizedClip(oversized);
  }
};

class Helper {
 public:
  explicit Helper(std::map<std::string, std::optional<std::string>> env = {}) {
    LaunchOptions options;
    options.executable = kHelper;
    options.env = std::move(env);
    options.env["DISPLAY"] = kavlo::testing::envOr("DISPLAY");
    if (!options.env.count("KAVLO_NATIVE_FRAME_PROBE")) {
      options.env["KAVLO_NATIVE_FRAME_PROBE"] = std::nullopt;
    }
    options.env["KAVLO_NATIVE_VISIBLE_PROOF"] = std::nullopt;
    process = std::make_unique<ChildProcess>(options);
  }
  ~Helper() {
    if (process->started() && !process->stdoutClosed()) {
      process->writeLine(R"({"type":"close"})");
      process->waitExit(Seconds(10));
    }
  }
  bool send(const json& command) { return process->writeLine(command.dump()); }
  // The next event that satisfies match; events before it are kept in seen.
  std::optional<json> waitFor(const std::function<bool(const json&)>& match, double seconds = 15) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      auto line = process->readStdoutLine(Seconds(0.2));
      if (!line) continue;
      json event = json::parse(*line, nullptr, false);
      seen.push_back(event);
      if (!event.is_discarded() && match(event)) return event;
    }
    return std::nullopt;
  }
  std::optional<json> waitForEvent(const std::string& name, double seconds = 15) {
    return waitFor([&](const json& e) { return e.value("event", "") == name; }, seconds);
  }
  std::unique_ptr<ChildProcess> process;
  std::vector<json> seen;
};

json layer(const std::string& path, double start = 0, double end = 30) {
  return {{"path", path}, {"startSeconds", start}, {"endSeconds", end}};
}

json stateCommand(json layers, double crossfade, double transitionMs, bool playing = true,
                  bool blackout = false) {
  return {{"type", "state"},        {"layers", std::move(layers)},
          {"crossfade", crossfade}, {"transitionMs", transitionMs},
          {"playing", playing},     {"blackout", blackout}};
}

// Mean colour of a 9x9 block at the screen's centre.
std::optional<Rgb> centreColour() {
  auto shot = kavlo::testing::captureScreen(kavlo::testing::envOr("DISPLAY"));
  if (!shot) return std::nullopt;
  int r = 0, g = 0, b = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const Rgb p = shot->at(kCentreX + dx, kCentreY + dy);
      r += p.r;
      g += p.g;
      b += p.b;
    }
  }
  return Rgb{r / 81, g / 81, b / 81};
}

bool near(const Rgb& colour, int r, int g, int b, int tolerance) {
  return std::abs(colour.r - r) <= tolerance && std::abs(colour.g - g) <= tolerance &&
         std::abs(colour.b - b) <= tolerance;
}

// Polls the centre until it shows the colour (the first pictures of a new item take a moment).
std::optional<Rgb> waitForColour(int r, int g, int b, int tolerance, double seconds = 8) {
  std::optional<Rgb> colour;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    colour = centreColour();
    if (colour && near(*colour, r, g, b, tolerance)) return colour;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return colour;
}

std::string describe(const std::optional<Rgb>& c) {
  if (!c) return "no screenshot";
  return "(" + std::to_string(c->r) + ", " + std::to_string(c->g) + ", " + std::to_string(c->b) +
         ")";
}

// Ease-in-ease-out, the cubic Bezier with control points (0.42, 0) and (0.58, 1), at u in [0, 1].
double eased(double u) {
  if (u <= 0) return 0;
  if (u >= 1) return 1;
  auto bezier = [](double a, double b, double s) {
    return 3 * a * s * (1 - s) * (1 - s) + 3 * b * s * s * (1 - s) + s * s * s;
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (bezier(0.42, 0.58, mid) < u ? lo : hi) = mid;
  }
  return bezier(0, 1, (lo + hi) / 2);
}

// What the window shows for full red under deck A and full blue under deck B at crossfade c:
// deck A's picture at opacity 1 - c over the black window, then deck B's picture at opacity c
// over that (each picture covers its layer's black background).
Rgb crossfadeColour(const Rgb& red, const Rgb& blue, double c) {
  const double afterA = (1 - c) * red.r;
  return Rgb{static_cast<int>(std::lround(afterA * (1 - c) + c * blue.r)), 0,
             static_cast<int>(std::lround(c * blue.b))};
}

class VideoEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kavlo::testing::envOr("DISPLAY").empty()) << "DISPLAY must name the test X server";
    ASSERT_TRUE(Clips::get().ok) << "clips could not be made";
  }
  const Clips& clips = Clips::get();
};

TEST_F(VideoEndToEndTest, DecksShowTheirClipsAndASteadyCrossfadeMixesThem) {
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  const json layers = {{"A", layer(clips.red)}, {"B", layer(clips.blue)}};
  ASSERT_TRUE(helper.send(stateCommand(layers, 0, 0)));
  auto red = waitForColour(254, 0, 0, 12);
  ASSERT_TRUE(red && near(*red, 254, 0, 0, 12)) << describe(red);
  ASSERT_TRUE(helper.send(stateCommand(layers, 1, 0)));
  auto blue = waitForColour(0, 0, 255, 12);
  ASSERT_TRUE(blue && near(*blue, 0, 0, 255, 12)) << describe(blue);
  ASSERT_TRUE(helper.send(stateCommand(layers, 0.5, 0)));
  const Rgb expected = crossfadeColour(*red, *blue, 0.5);
  auto mixed = waitForColour(expected.r, expected.g, expected.b, 10);
  EXPECT_TRUE(mixed && near(*mixed, expected.r, expected.g, expected.b, 10))
      << describe(mixed) << " expected " << describe(expected);
  EXPECT_TRUE(helper.process->drainStderr().empty());
}

TEST_F(VideoEndToEndTest, ATransitionIsMidWayAtHalfTimeAndCompleteAfterTheSettle) {
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  const json layers = {{"A", layer(clips.red)}, {"B", layer(clips.blue)}};
  ASSERT_TRUE(helper.send(stateCommand(layers, 0, 0)));
  auto settled = helper.waitFor([](const json& e) { return e.value("phase", "") == "settled"; });
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)["count"], 1);
  auto red = waitForColour(254, 0, 0, 12);
  ASSERT_TRUE(red && near(*red, 254, 0, 0, 12)) << describe(red);

  const auto sent = Clock::now();
  auto since = [sent] { return std::chrono::duration<double>(Clock::now() - sent).count(); };
  ASSERT_TRUE(helper.send(stateCommand(layers, 1, 2000)));
  auto transition = helper.waitForEvent("decoder-state", 5);
  // The helper reports the transition as it starts the fade: the fade began at the latest now.
  const double begunBy = since();
  ASSERT_TRUE(transition);
  EXPECT_EQ(*transition, (json{{"event", "decoder-state"}, {"phase", "transition"}, {"count", 2}}));

  // Deck B's picture comes from its own fresh item; its blue share tells the fade's progress. On a
  // slow machine its first picture may come after half time: the screen is read again until deck
  // B shows (while deck A's share is still there to see), and that picture is checked against the
  // time it was read at.
  std::this_thread::sleep_until(sent + std::chrono::milliseconds(950));
  double before = 0, after = 0;
  std::optional<Rgb> midway;
  do {
    before = since();
    midway = centreColour();
    after = since();
  } while (midway && midway->b < 10 && after < 1.4);
  ASSERT_TRUE(midway);
  ASSERT_GE(midway->b, 10) << "deck B never showed during the fade: " << describe(midway);
  // The fade began between sending the command and its report; the picture on the screen may be
  // up to 0.1 s older than the moment it was read.
  const Rgb blueFull{0, 0, 255};
  const int lowest = crossfadeColour(*red, blueFull, eased((before - begunBy - 0.1) / 2)).b;
  const int highest = crossfadeColour(*red, blueFull, eased(after / 2)).b;
  EXPECT_GE(midway->b, lowest - 8) << describe(midway);
  EXPECT_LE(midway->b, highest + 8) << describe(midway);
  EXPECT_GT(midway->r, 5) << "deck A still shows half-way: " << describe(midway);

  auto done = helper.waitForEvent("decoder-state", 5);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (json{{"event", "decoder-state"}, {"phase", "settled"}, {"count", 1}}));
  const double settleAt = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_GE(settleAt, 2.0);
  auto blue = waitForColour(0, 0, 255, 12, 2);
  EXPECT_TRUE(blue && near(*blue, 0, 0, 255, 12)) << describe(blue);
}

TEST_F(VideoEndToEndTest, BlackoutCoversThePictureAndUncoversIt) {
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  const json layers = {{"A", layer(clips.red)}};
  ASSERT_TRUE(helper.send(stateCommand(layers, 0, 0)));
  auto red = waitForColour(254, 0, 0, 12);
  ASSERT_TRUE(red && near(*red, 254, 0, 0, 12)) << describe(red);
  ASSERT_TRUE(helper.send(stateCommand(layers, 0, 0, true, true)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto black = centreColour();
  EXPECT_TRUE(black && near(*black, 0, 0, 0, 2)) << describe(black);
  ASSERT_TRUE(helper.send(stateCommand(layers, 0, 0, true, false)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto again = centreColour();
  EXPECT_TRUE(again && near(*again, 254, 0, 0, 12)) << describe(again);
}

TEST_F(VideoEndToEndTest, TheSegmentLoopsBetweenItsStartAndEnd) {
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  // Frames 30 to 44 (numbers 30, 31, 0 ... 12 mod 32); frame 45 (13) is the one at the end.
  ASSERT_TRUE(helper.send(stateCommand({{"A", layer(clips.numbered, 1.0, 1.5)}}, 0, 0)));
  std::multiset<int> seen;
  int unreadable = 0;
  const auto until = Clock::now() + std::chrono::seconds(6);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  while (Clock::now() < until) {
    auto colour = centreColour();
    ASSERT_TRUE(colour);
    // Grey on screen: r = (luma - 16) * 255 / 219.
    const int number = kavlo::testing::lumaToFrameNumber(colour->r * 219.0 / 255.0 + 16);
    if (number < 0) {
      ++unreadable;
      continue;
    }
    seen.insert(number);
  }
  const std::set<int> segment = {30, 31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (int number : seen) EXPECT_TRUE(segment.count(number)) << "frame number " << number;
  EXPECT_LE(unreadable, 2);
  // Both ends of the segment came round: it played through and started again.
  int early = 0, late = 0;
  for (int number : seen) {
    if (number == 30 || number == 31 || number <= 3) ++early;
    if (number >= 8 && number <= 12) ++late;
  }
  EXPECT_GE(early, 1);
  EXPECT_GE(late, 1);
  EXPECT_GE(std::set<int>(seen.begin(), seen.end()).size(), 5u);
}

TEST_F(VideoEndToEndTest, PrepareAnswersForAMissingAndARealFileAndRaiseIsRejected) {
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  const std::string missing = clips.dir + "/missing.mp4";
  ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", missing}}));
  auto error =
      helper.waitFor([](const json& e) { return e.value("event", "").rfind("prepare", 0) == 0; });
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["event"], "prepare-error");
  EXPECT_EQ((*error)["path"], missing);
  EXPECT_EQ((*error)["message"], "No such file or directory");

  ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", clips.numbered}}));
  auto prepared =
      helper.waitFor([](const json& e) { return e.value("event", "").rfind("prepare", 0) == 0; });
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, (json{{"event", "prepared"}, {"message", ""}, {"path", clips.numbered}}));
  // The prepared asset plays on a deck.
  ASSERT_TRUE(helper.send(stateCommand({{"A", layer(clips.numbered, 2.0, 4.0)}}, 0, 0, false)));
  auto shown = centreColour();
  for (int i = 0; i < 40 && !(shown && shown->r > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shown = centreColour();
  }
  ASSERT_TRUE(shown);
  EXPECT_EQ(kavlo::testing::lumaToFrameNumber(shown->r * 219.0 / 255.0 + 16), 60 % 32)
      << describe(shown);

  ASSERT_TRUE(helper.send({{"type", "raise"}, {"requestId", "r-7"}}));
  auto rejected = helper.waitForEvent("raise-rejected", 5);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, (json{{"event", "raise-rejected"}, {"requestId", "r-7"}}));
  EXPECT_TRUE(helper.process->drainStderr().empty());
}

json cfrLayer(const std::string& path) {
  json value = layer(path, 0, 10);
  value["proxySha256"] = kDigest;
  value["sourceFrameRate"] = 30;
  value["sourceFrameRateMode"] = "cfr";
  return value;
}

TEST_F(VideoEndToEndTest, CadenceReportsWithTheFrameProbeMeasureSteadyPlayback) {
  Helper helper(
      std::map<std::string, std::optional<std::string>>{{"KAVLO_NATIVE_FRAME_PROBE", "1"}});
  ASSERT_TRUE(helper.waitForEvent("ready"));
  ASSERT_TRUE(helper.send(stateCommand({{"A", cfrLayer(clips.numbered)}}, 0, 0)));
  auto isReportA = [](const json& e) {
    return e.value("event", "") == "cadence" && e.value("layer", "") == "A";
  };
  // The first report may cover the start; the next ones are steady playback.
  ASSERT_TRUE(helper.waitFor(isReportA, 10));
  std::vector<json> reports;
  for (int i = 0; i < 2; ++i) {
    auto report = helper.waitFor(isReportA, 10);
    ASSERT_TRUE(report);
    reports.push_back(*report);
  }
  for (const json& r : reports) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["phaseComplete"], false);
    EXPECT_EQ(r["frameProbeEnabled"], true);
    EXPECT_EQ(r["measurement"], "display-link-with-test-video-output-pts-probe");
    EXPECT_NEAR(r["elapsedSeconds"].get<double>(), 3.0, 0.3);
    EXPECT_NEAR(r["displayCallbackFps"].get<double>(), 60, 3);
    EXPECT_NEAR(r["decodedFrameAvailabilityFps"].get<double>(), 30, 1.5);
    EXPECT_NEAR(r["playbackProgressRatio"].get<double>(), 1, 0.05);
    // Playback skips no frame. A frame spans two 60 Hz refreshes, so the probe misses one only
    // when the display link misses refreshes: on a loaded machine the helper's main thread may
    // wake that late, which the window then shows as display callbacks short of one per refresh
    // (one either way for where the window's ends fall).
    const int refreshes = static_cast<int>(std::lround(r["elapsedSeconds"].get<double>() * 60));
    const int missedRefreshes = std::max(0, refreshes - 1 - r["displayCallbacks"].get<int>());
    EXPECT_LE(r["videoOutputCfrFramesSkipped"].get<int>(), missedRefreshes);
    EXPECT_GT(r["videoOutputPtsIntervalsMeasured"].get<int>(), 0);
    EXPECT_EQ(r["videoOutputPtsGapSemantics"], "cfr-source-pts-acquisition-gaps-at-display-link");
    EXPECT_EQ(r["videoOutputPtsGapMeasurementValid"], true);
    EXPECT_EQ(r["stalls"], 0);
    EXPECT_EQ(r["networkAccessLogDroppedFramesMeasured"], true);
    EXPECT_GE(r["networkAccessLogDroppedFrames"].get<int>(), 0);
  }
  // A transition ends with the report of its whole phase.
  ASSERT_TRUE(helper.send(
      stateCommand({{"A", cfrLayer(clips.numbered)}, {"B", cfrLayer(clips.red)}}, 1, 1000)));
  auto complete = helper.waitFor(
      [](const json& e) {
        return e.value("event", "") == "cadence" && e.value("phaseComplete", false);
      },
      6);
  ASSERT_TRUE(complete);
  EXPECT_EQ((*complete)["decoderPhase"], "transition");
  EXPECT_GT((*complete)["displayCallbacks"].get<int>(), 40);
}

TEST_F(VideoEndToEndTest, CadenceReportsWithoutTheFrameProbeCarryItsSentinels) {
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  ASSERT_TRUE(helper.send(stateCommand({{"A", cfrLayer(clips.numbered)}}, 0, 0)));
  auto report = helper.waitFor(
      [](const json& e) {
        return e.value("event", "") == "cadence" && e.value("layer", "") == "A";
      },
      10);
  ASSERT_TRUE(report);
  const json& r = *report;
  EXPECT_EQ(r["frameProbeEnabled"], false);
  EXPECT_EQ(r["measurement"], "display-link-callback-cadence");
  for (const char* key :
       {"decodedFramesAvailable", "videoOutputFramesAvailable", "decodedFrameAvailabilityFps",
        "videoOutputPtsIntervalsMeasured", "videoOutputCfrFramesSkipped"}) {
    EXPECT_EQ(r[key], -1) << key;
    EXPECT_TRUE(r[key].is_number_integer()) << key;
  }
  EXPECT_EQ(r["videoOutputPtsGapSemantics"], "unavailable");
  EXPECT_EQ(r["videoOutputPtsGapMeasurementValid"], false);
  EXPECT_NEAR(r["displayCallbackFps"].get<double>(), 60, 3);
  EXPECT_NEAR(r["playbackProgressRatio"].get<double>(), 1, 0.1);
}

// ---- media paths that are not local regular files ----

// Threads of a process now.
size_t threadCount(pid_t pid) {
  size_t count = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tasks)) ++count;
  return count;
}

bool isPrepareAnswer(const json& e, const std::string& path) {
  const std::string name = e.value("event", "");
  return (name == "prepared" || name == "prepare-error") && e.value("path", "") == path;
}

// A local TCP server that is never served: the test checks that nobody connected.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/clip.mp4";
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& url() const { return url_; }
  bool connected() const { return accept(fd_, nullptr, nullptr) >= 0; }

 private:
  int fd_ = -1;
  std::string url_;
};

TEST_F(VideoEndToEndTest, AddressesAreFileNamesAndNeverReadTheHelpersInputOrTheNetwork) {
  Listener server;
  ASSERT_FALSE(server.url().empty());
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  for (const std::string& path :
       std::vector<std::string>{"pipe:0", "file:" + clips.red, server.url()}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", path}}));
    auto answer = helper.waitFor([&](const json& e) { return isPrepareAnswer(e, path); }, 5);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["event"], "prepare-error");
    EXPECT_EQ((*answer)["message"], "No such file or directory");
  }
  // Both decks on addresses: every command after them is still read and answered.
  ASSERT_TRUE(
      helper.send(stateCommand({{"A", layer("pipe:0")}, {"B", layer(server.url())}}, 0.5, 0)));
  constexpr int kCommands = 8;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", ""}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int answered = 0;
  while (answered < kCommands &&
         helper.waitFor([](const json& e) { return isPrepareAnswer(e, ""); }, 3)) {
    ++answered;
  }
  EXPECT_EQ(answered, kCommands);
  auto centre = centreColour();
  EXPECT_TRUE(centre && near(*centre, 0, 0, 0, 2)) << describe(centre);
  EXPECT_FALSE(server.connected()) << "the helper connected to " << server.url();
}

TEST_F(VideoEndToEndTest, ARelativePathIsAFileOfTheWorkingDirectoryEvenWithAColon) {
  std::filesystem::copy_file(clips.red, clips.dir + "/a:b.mp4",
                             std::filesystem::copy_options::overwrite_existing);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(clips.dir);
  Helper helper;  // started in the clips' folder
  std::filesystem::current_path(before);
  ASSERT_TRUE(helper.waitForEvent("ready"));
  ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", "a:b.mp4"}}));
  auto answer = helper.waitFor([](const json& e) { return isPrepareAnswer(e, "a:b.mp4"); }, 5);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"event", "prepared"}, {"message", ""}, {"path", "a:b.mp4"}}));
  ASSERT_TRUE(helper.send(stateCommand({{"A", layer("a:b.mp4")}}, 0, 0)));
  auto red = waitForColour(254, 0, 0, 12);
  EXPECT_TRUE(red && near(*red, 254, 0, 0, 12)) << describe(red);
}

TEST_F(VideoEndToEndTest, APathHoldingNulNamesNoFileEvenWhenItsFirstPartDoes) {
  const std::string path = clips.red + std::string(1, '\0') + ".txt";
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", path}}));
  auto answer = helper.waitFor([&](const json& e) { return isPrepareAnswer(e, path); }, 5);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"event", "prepare-error"},
                           {"message", "The path holds a NUL character; it names no file."},
                           {"path", path}}));
  ASSERT_TRUE(helper.send(stateCommand({{"A", layer(path)}}, 0, 0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto centre = centreColour();
  EXPECT_TRUE(centre && near(*centre, 0, 0, 0, 2)) << "red.mp4 plays: " << describe(centre);
}

TEST_F(VideoEndToEndTest, AFifoIsRefusedAtOnceAndLeavesNoThreadBehind) {
  const std::string fifo = clips.dir + "/fifo.mp4";
  ::unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t threadsBefore = threadCount(helper.process->pid());

  const auto sent = Clock::now();
  ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", fifo}}));
  auto answer = helper.waitFor([&](const json& e) { return isPrepareAnswer(e, fifo); }, 5);
  const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"event", "prepare-error"},
                           {"message", "The path names a FIFO, not a regular media file."},
                           {"path", fifo}}));
  EXPECT_LT(seconds, 1.0);

  // Twenty decks and ten preparations of the FIFO, each given up at once.
  for (int i = 0; i < 20; ++i) {
    const json layers = i % 2 == 0 ? json{{"A", layer(fifo, i)}} : json{{"B", layer(fifo, i)}};
    ASSERT_TRUE(helper.send(stateCommand(layers, i % 2, 0)));
    if (i % 2 == 0) {
      ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", fifo}}));
    }
  }
  // Asking again for the path whose preparation is still under way is answered by nobody: drop
  // it, then ask once more.
  ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", ""}}));
  ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", fifo}}));
  EXPECT_TRUE(helper.waitFor([&](const json& e) { return isPrepareAnswer(e, fifo); }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LE(threadCount(helper.process->pid()), threadsBefore + 1) << threadsBefore << " before";
  // And the helper still plays.
  ASSERT_TRUE(helper.send(stateCommand({{"A", layer(clips.red)}}, 0, 0)));
  auto red = waitForColour(254, 0, 0, 12);
  EXPECT_TRUE(red && near(*red, 254, 0, 0, 12)) << describe(red);
}

TEST_F(VideoEndToEndTest, ADeckWhoseFileCannotBeOpenedDoesNotReportPlaying) {
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  const json layers = {{"A", layer(clips.dir + "/missing.mp4")}, {"B", layer(clips.red)}};
  ASSERT_TRUE(helper.send(stateCommand(layers, 1, 0)));
  // Three report periods: deck B reports, deck A never says it plays.
  int reportsOfB = 0;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    auto report = helper.waitFor([](const json& e) { return e.value("event", "") == "cadence"; },
                                 std::chrono::duration<double>(until - Clock::now()).count());
    if (!report) break;
    if ((*report)["layer"] == "A") {
      EXPECT_FALSE((*report)["playing"].get<bool>()) << report->dump();
    } else {
      EXPECT_TRUE((*report)["playing"].get<bool>()) << report->dump();
      ++reportsOfB;
    }
  }
  EXPECT_GE(reportsOfB, 2);
  // A transition's end still reports deck A, truthfully.
  ASSERT_TRUE(helper.send(stateCommand(layers, 0, 500)));
  auto phaseEnd = helper.waitFor(
      [](const json& e) { return e.value("layer", "") == "A" && e.value("phaseComplete", false); },
      5);
  ASSERT_TRUE(phaseEnd);
  EXPECT_FALSE((*phaseEnd)["playing"].get<bool>());
}

TEST_F(VideoEndToEndTest, AClipLargerThan8kIsRefusedAndTheHelperGoesOn) {
  Helper helper;
  ASSERT_TRUE(helper.waitForEvent("ready"));
  ASSERT_TRUE(helper.send({{"type", "prepare"}, {"path", clips.oversized}}));
  auto answer =
      helper.waitFor([&](const json& e) { return isPrepareAnswer(e, clips.oversized); }, 5);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"event", "prepare-error"},
                           {"message",
                            "The video's pictures are 16000x16000 pixels, larger than the "
                            "7680x4320 (8K UHD) the output plays."},
                           {"path", clips.oversized}}));
  ASSERT_TRUE(helper.send(stateCommand({{"A", layer(clips.oversized)}}, 0, 0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto centre = centreColour();
  EXPECT_TRUE(centre && near(*centre, 0, 0, 0, 2)) << describe(centre);
  ASSERT_TRUE(helper.send(stateCommand({{"A", layer(clips.red)}}, 0, 0)));
  auto red = waitForColour(254, 0, 0, 12);
  EXPECT_TRUE(red && near(*red, 254, 0, 0, 12)) << describe(red);
  EXPECT_FALSE(helper.process->stdoutClosed());
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
