// kavlo-shazamkit-helper as the host application runs it, on the private sound server whose
// default source is the monitor of the kavlo_mic sink.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "library_catalog.h"
#include "recognition_e2e_support.h"
#include "synthetic_music.h"
#include "test_env.h"

namespace kavlo::recognition {
namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::Seconds;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;
using Clock = std::chrono::steady_clock;

// The built executables (KAVLO_BIN_DIR is this test's own compile definition).
std::string toolPath(const std::string& name) {
  return std::string(KAVLO_BIN_DIR) + "/" + name;
}

LaunchOptions helper(std::vector<std::string> args, Env env = {}) {
  LaunchOptions options;
  options.executable = toolPath("kavlo-shazamkit-helper");
  options.args = std::move(args);
  options.env = std::move(env);
  return options;
}

// The next stdout line as JSON; a line that is not a JSON object fails the test.
std::optional<json> nextLine(ChildProcess& child, double seconds) {
  const std::optional<std::string> line = child.readStdoutLine(Seconds(seconds));
  if (!line) return std::nullopt;
  json parsed = json::parse(*line, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << *line;
  return parsed;
}

std::optional<json> waitForType(ChildProcess& child, const std::string& type, double seconds,
                                std::vector<std::string>* skipped = nullptr) {
  const auto line = child.waitForStdout(
      [&](const std::string& text) {
        const json parsed = json::parse(text, nullptr, false);
        return parsed.is_object() && parsed.value("type", "") == type;
      },
      Seconds(seconds), skipped);
  if (!line) return std::nullopt;
  return json::parse(*line);
}

// The lines still arriving once the child has ended (its stdout closes after it exits).
std::vector<std::string> remainingLines(ChildProcess& child) {
  for (int i = 0; i < 200 && !child.stdoutClosed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return child.drainStdout();
}

class RecognitionHelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kavlo::testing::envOr("PULSE_SERVER").empty()) {
      GTEST_FAIL() << "needs the private sound server (scripts/with-test-servers.sh)";
    }
  }
  // A server address where nothing listens.
  static std::string missingServer() {
    return "unix:" + kavlo::testing::makeTempDir("kavlo-no-server") + "/native";
  }
};

TEST_F(RecognitionHelperE2E, StatusIsAuthorizedOnTheSoundServer) {
  ChildProcess child(helper({"--status", "--duration", "5"}));
  ASSERT_TRUE(child.started());
  const auto line = nextLine(child, 10);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            json({{"type", "status"}, {"available", true}, {"authorizationStatus", "authorized"}}));
  const auto status = child.waitExit(Seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(remainingLines(child).empty());
  EXPECT_TRUE(child.drainStderr().empty());
}

TEST_F(RecognitionHelperE2E, WithoutASoundServerARunEndsWithTheStartFailureNotADeniedPermission) {
  // No server says nothing about permission: the status is not determined, and a run reports
  // the failed start with its reason (exit 1), never microphone_permission_denied.
  const std::string server = missingServer();
  {
    ChildProcess child(helper({"--status"}, {{"PULSE_SERVER", server}}));
    const auto line = nextLine(child, 10);
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["authorizationStatus"], "not_determined");
    const auto status = child.waitExit(Seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
  ChildProcess child(helper({"--duration", "2"}, {{"PULSE_SERVER", server}}));
  const auto line = nextLine(child, 30);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            json({{"type", "error"},
                  {"message", "Could not connect to the sound server: Connection refused."}}));
  const auto status = child.waitExit(Seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(remainingLines(child).empty());
  EXPECT_TRUE(child.drainStderr().empty());
}

// A free TCP port on the loopback interface (bound once to learn it, then released).
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

TEST_F(RecognitionHelperE2E, AServerThatRefusesAccessReadsDenied) {
  if (recognition::testing::serverIsPipeWire()) {
    // pipewire-pulse admits every local client: it has no cookie authentication to refuse with.
    GTEST_SKIP() << "pipewire-pulse has no cookie authentication";
  }
  // The private server also listens on TCP, where it admits only clients with its cookie.
  const std::string dir = kavlo::testing::makeTempDir("kavlo-cookie");
  const auto cookies = kavlo::testing::runCommand("head -c 256 /dev/urandom >'" + dir +
                                                  "/cookie' && head -c 256 /dev/urandom >'" + dir +
                                                  "/wrong' && echo ok");
  ASSERT_EQ(cookies.status, 0);
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  const auto loaded = kavlo::testing::runCommand(
      "pactl load-module module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port) +
      " auth-anonymous=0 auth-cookie-enabled=1 auth-cookie='" + dir +
      "/cookie' auth-ip-acl=192.0.2.1");
  ASSERT_EQ(loaded.status, 0) << loaded.output;
  const std::string module = loaded.output.substr(0, loaded.output.find('\n'));
  const std::string server = "tcp:127.0.0.1:" + std::to_string(port);

  auto statusWith = [&](const std::string& cookie) {
    ChildProcess child(helper({"--status"}, {{"PULSE_SERVER", server}, {"PULSE_COOKIE", cookie}}));
    const auto line = nextLine(child, 15);
    child.waitExit(Seconds(10));
    return line ? line->value("authorizationStatus", "") : std::string("no line");
  };
  EXPECT_EQ(statusWith(dir + "/wrong"), "denied");
  EXPECT_EQ(statusWith(dir + "/cookie"), "authorized") << "the same server admits its own cookie";

  ChildProcess child(
      helper({"--duration", "2"}, {{"PULSE_SERVER", server}, {"PULSE_COOKIE", dir + "/wrong"}}));
  const auto line = nextLine(child, 15);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["message"], "microphone_permission_denied");
  const auto status = child.waitExit(Seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  kavlo::testing::runCommand("pactl unload-module " + module);
}

TEST_F(RecognitionHelperE2E, ARunReportsTheSourceFormatAndStopsAfterItsDuration) {
  const auto source = testing::defaultSourceFormat();
  ASSERT_TRUE(source) << "pactl could not name the default source";
  const std::string catalog = kavlo::testing::makeTempDir("kavlo-catalog") + "/absent.sqlite";
  ChildProcess child(helper({"--duration", "2"}, {{"KAVLO_RECOGNITION_CATALOG", catalog}}));
  const auto ready = nextLine(child, 15);
  ASSERT_TRUE(ready);
  const auto readyAt = Clock::now();
  EXPECT_EQ(*ready, json({{"type", "ready"},
                          {"channels", source->channels},
                          {"sampleRate", source->sampleRate}}));
  std::vector<std::string> before;
  const auto stopped = waitForType(child, "stopped", 20, &before);
  ASSERT_TRUE(stopped);
  const double seconds = std::chrono::duration<double>(Clock::now() - readyAt).count();
  EXPECT_EQ(*stopped, json({{"type", "stopped"}}));
  // Wide bounds for a loaded machine; the point is "about 2 s, counted after the start".
  EXPECT_GT(seconds, 1.8);
  EXPECT_LT(seconds, 8.0);
  for (const std::string& text : before) EXPECT_EQ(json::parse(text)["type"], "no-match") << text;
  const auto status = child.waitExit(Seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(remainingLines(child).empty());
  EXPECT_TRUE(child.drainStderr().empty());
}

TEST_F(RecognitionHelperE2E, AMissingCatalogIsReportedInNoMatchLinesWithoutEndingTheRun) {
  const std::string catalog = kavlo::testing::makeTempDir("kavlo-catalog") + "/absent.sqlite";
  ChildProcess child(helper({"--duration", "12"}, {{"KAVLO_RECOGNITION_CATALOG", catalog}}));
  ASSERT_TRUE(waitForType(child, "ready", 15));
  const auto noMatch = waitForType(child, "no-match", 20);
  ASSERT_TRUE(noMatch);
  const std::string error = noMatch->value("error", "");
  EXPECT_NE(error.find("KAVLO_RECOGNITION_CATALOG"), std::string::npos) << error;
  ASSERT_TRUE(waitForType(child, "stopped", 30));
  const auto status = child.waitExit(Seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(child.drainStderr().empty());
}

// A catalog path naming a FIFO: opening it would wait for a writer that never comes. The helper
// reports the catalog as unusable and still stops at its deadline.
TEST_F(RecognitionHelperE2E, AFifoAsCatalogIsReportedAndTheRunEndsAtItsDeadline) {
  const std::string catalog = kavlo::testing::makeTempDir("kavlo-catalog") + "/fifo.sqlite";
  ASSERT_EQ(kavlo::testing::runCommand("mkfifo '" + catalog + "'").status, 0);
  // 5 s: long enough for the first no-match line (after 3 s of audio) to carry the reason.
  ChildProcess child(helper({"--duration", "5"}, {{"KAVLO_RECOGNITION_CATALOG", catalog}}));
  ASSERT_TRUE(waitForType(child, "ready", 15));
  const auto readyAt = Clock::now();
  std::vector<std::string> before;
  const auto stopped = waitForType(child, "stopped", 15, &before);
  ASSERT_TRUE(stopped) << "no stopped line within 15 s of ready";
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - readyAt).count(), 12.0);
  ASSERT_FALSE(before.empty());
  const std::string error = json::parse(before[0]).value("error", "");
  EXPECT_NE(error.find("FIFO"), std::string::npos) << error;
  EXPECT_NE(error.find("KAVLO_RECOGNITION_CATALOG"), std::string::npos) << error;
  const auto status = child.waitExit(Seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// A generated track in a catalog built now, played into the virtual microphone.
class RecognitionHelperMatchE2E : public RecognitionHelperE2E {
 protected:
  static constexpr const char* kTitle = "Kavlo Test Melody";

  void SetUp() override {
    RecognitionHelperE2E::SetUp();
    const std::string tool = toolPath("kavlo-recognition-catalog");
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << "the catalog tool is not built: " << tool;
    const std::string dir = kavlo::testing::makeTempDir("kavlo-match");
    track_ = dir + "/melody.wav";
    catalog_ = dir + "/catalog.sqlite";
    ASSERT_TRUE(testing::writeMelody(track_, 1));
    // A second, different tune in the same catalog, so the match has to pick the right one.
    ASSERT_TRUE(testing::writeMelody(dir + "/other.wav", 5));
    const auto added = kavlo::testing::runCommand(
        "'" + tool + "' --catalog '" + catalog_ + "' add '" + track_ + "' --title '" + kTitle +
        "' --artist 'The Testers' </dev/null 2>&1 && '" + tool + "' --catalog '" + catalog_ +
        "' add '" + dir + "/other.wav' --title 'Other Tune' </dev/null 2>&1");
    ASSERT_EQ(added.status, 0) << added.output;
  }

  ChildProcess play() {
    LaunchOptions options;
    options.executable = "/usr/bin/paplay";
    options.args = {"-d", testing::kMicrophoneSink, track_};
    return ChildProcess(options);
  }

  std::string track_;
  std::string catalog_;
};

TEST_F(RecognitionHelperMatchE2E, ATrackPlayedIntoTheMicrophoneIsReportedWithItsTitle) {
  ChildProcess child(helper({"--duration", "40"}, {{"KAVLO_RECOGNITION_CATALOG", catalog_}}));
  ASSERT_TRUE(waitForType(child, "ready", 15));
  const auto playedAt = Clock::now();
  ChildProcess player = play();
  ASSERT_TRUE(player.started());
  std::vector<std::string> before;
  const auto match = waitForType(child, "match", 30, &before);
  ASSERT_TRUE(match) << "no match line";
  const double sincePlay = std::chrono::duration<double>(Clock::now() - playedAt).count();
  EXPECT_EQ((*match)["title"], kTitle);
  EXPECT_EQ((*match)["artist"], "The Testers");
  for (const char* key : {"subtitle", "appleMusicID", "shazamID", "webURL"}) {
    EXPECT_TRUE((*match)[key].is_string()) << key;
  }
  EXPECT_TRUE((*match)["genres"].is_array());
  const double offset = (*match)["matchOffsetSeconds"];
  const double predicted = (*match)["predictedOffsetSeconds"];
  // The track started playing at its beginning when the test started the player: the position
  // the recogniser predicts for the newest audio is about the time since then (wide bounds: the
  // recogniser lags by up to its analysis window, and players take a moment to start).
  EXPECT_GT(offset, -1.0);
  EXPECT_GE(predicted, offset);
  EXPECT_NEAR(predicted, sincePlay, 3.0);
  EXPECT_LT(std::abs((*match)["frequencySkew"].get<double>()), 0.01);
  for (const std::string& text : before) EXPECT_EQ(json::parse(text)["type"], "no-match") << text;
  child.sendSignal(SIGTERM);  // the host ends a run it no longer needs
  child.waitExit(Seconds(10));
}

TEST_F(RecognitionHelperMatchE2E, OnceEndsWithStatus0RightAfterTheFirstMatch) {
  ChildProcess child(
      helper({"--once", "--duration", "40"}, {{"KAVLO_RECOGNITION_CATALOG", catalog_}}));
  ASSERT_TRUE(waitForType(child, "ready", 15));
  ChildProcess player = play();
  const auto match = waitForType(child, "match", 30);
  ASSERT_TRUE(match) << "no match line";
  EXPECT_EQ((*match)["title"], kTitle);
  const auto status = child.waitExit(Seconds(5));
  ASSERT_TRUE(status) << "still running after its first match";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(remainingLines(child).empty()) << "nothing after the match line, no stopped line";
  EXPECT_TRUE(child.drainStderr().empty());
}

// A catalog the size of a DJ's library: a few generated tunes (the recogniser tests' synthetic
// music, melodies over changing chords) added from audio files with the
// catalog tool (one of them twice, as Opus and as an MP3 transcode of it), grown past 50 hours
// with synthetic tracks made from them. Made once for these tests; removed when they pass.
class RecognitionHelperLibraryE2E : public RecognitionHelperE2E {
 protected:
  static constexpr double kLibraryHours = 51;
  // The seconds of tune X that the change of track plays before tune Y begins.
  static constexpr double kChangeAtSeconds = 10;
  // How far a match line's predicted position may differ from where the audio really is: the
  // fit's error is a few spectrum frames (tens of milliseconds).
  static constexpr double kOffsetSlack = 0.1;
  // A line is decided on the audio the analysis has finished, which trails the microphone by a
  // peak tile, the peak radius and a landmark's reach (0.6-0.9 s): a line that comes that soon
  // after a change still names the old track, from the audio it heard before the change.
  static constexpr double kAnalysisLag = 1.0;

  static void SetUpTestSuite() { setUpError_ = makeLibrary(); }
  static void TearDownTestSuite() {
    if (!dir_.empty() && !::testing::UnitTest::GetInstance()->current_test_suite()->Failed()) {
      kavlo::testing::runCommand("rm -rf '" + dir_ + "'");
    }
  }
  void SetUp() override {
    RecognitionHelperE2E::SetUp();
    ASSERT_EQ(setUpError_, "");
  }

  static std::string makeLibrary() {
    const std::string tool = toolPath("kavlo-recognition-catalog");
    if (access(tool.c_str(), X_OK) != 0) return "the catalog tool is not built: " + tool;
    dir_ = kavlo::testing::makeTempDir("kavlo-library");
    catalog_ = dir_ + "/library.sqlite";
    for (uint32_t seed : {21, 22, 23, 24, 25}) {
      const std::string path = dir_ + "/tune-" + std::to_string(seed) + ".wav";
      if (!testing::writeWav(path, testing::synthesiseMusic(seed, 20, 44100), 44100)) {
        return "could not write " + path;
      }
    }
    const auto q = [](const std::string& path) { return "'" + path + "'"; };
    const std::string add = q(tool) + " --catalog " + q(catalog_) + " add ";
    // Tune 23 is stored twice: as Opus first, then as an MP3 transcode of the Opus file. The
    // microphone hears the transcode.
    const auto made = kavlo::testing::runCommand(
        "cd " + q(dir_) +
        " && ffmpeg -v error -i tune-23.wav -c:a libopus -b:a 96k tune-23.opus"
        " && ffmpeg -v error -i tune-23.opus -c:a libmp3lame -b:a 128k tune-23.mp3"
        " && ffmpeg -v error -i tune-23.mp3 heard-23.wav"
        " && sox tune-21.wav change-part.wav trim 0 " +
        std::to_string(kChangeAtSeconds) +
        " && sox change-part.wav tune-22.wav change.wav"
        " && " +
        add +
        "tune-21.wav --title 'Tune X' </dev/null >/dev/null"
        " && " +
        add +
        "tune-22.wav --title 'Tune Y' </dev/null >/dev/null"
        " && " +
        add +
        "tune-23.opus --title 'Tune D' </dev/null >/dev/null"
        " && " +
        add +
        "tune-23.mp3 --title 'Tune D (MP3)' </dev/null >/dev/null"
        " && " +
        add + "tune-24.wav tune-25.wav </dev/null >/dev/null && echo ok 2>&1");
    if (made.status != 0) return "could not make the tunes and their catalog: " + made.output;
    const auto grown = testing::growCatalog(catalog_, kLibraryHours);
    if (!grown) return "could not grow the catalog: " + grown.error().message;
    return "";
  }

  // The helper with the library catalog.
  static LaunchOptions listening() {
    return helper({"--duration", "40"}, {{"KAVLO_RECOGNITION_CATALOG", catalog_}});
  }
  static ChildProcess play(const std::string& file) {
    LaunchOptions options;
    options.executable = "/usr/bin/paplay";
    options.args = {"-d", testing::kMicrophoneSink, dir_ + "/" + file};
    return ChildProcess(options);
  }
  // The lines the helper prints while a file plays, up to the first that stop accepts (or
  // seconds since the file began playing).
  static std::vector<json> linesWhilePlaying(ChildProcess& child, const std::string& file,
                                             double seconds,
                                             const std::function<bool(const json&)>& stop) {
    ChildProcess player = play(file);
    EXPECT_TRUE(player.started());
    std::vector<json> lines;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      const double left = std::chrono::duration<double>(until - Clock::now()).count();
      const auto line = nextLine(child, std::max(0.05, left));
      if (!line) continue;
      lines.push_back(*line);
      if (stop(*line)) break;
    }
    child.sendSignal(SIGTERM);
    child.waitExit(Seconds(10));
    return lines;
  }

  static inline std::string setUpError_;
  static inline std::string dir_;
  static inline std::string catalog_;
};

bool isMatch(const json& line) {
  return line.value("type", "") == "match";
}

// Both latencies are read off the line itself, in audio time: the tune plays from its start, so
// the position the helper predicts for the newest audio is how much of the tune it had heard
// when it decided. A loaded machine makes the line later by the clock, never earlier in the
// audio; the wall-clock bound only catches a helper that falls seconds behind.
TEST_F(RecognitionHelperLibraryE2E, AKnownTrackIsReportedWithinTwoSecondsOfItsStart) {
  ChildProcess child(listening());
  ASSERT_TRUE(waitForType(child, "ready", 15));
  const auto playedAt = Clock::now();
  const std::vector<json> lines = linesWhilePlaying(child, "tune-21.wav", 12, isMatch);
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(isMatch(lines.back())) << "no match line within 12 s";
  const json& match = lines.back();
  const double sincePlay = std::chrono::duration<double>(Clock::now() - playedAt).count();
  EXPECT_EQ(match["title"], "Tune X");
  EXPECT_LE(match["predictedOffsetSeconds"].get<double>(), 2.0 + kOffsetSlack) << match;
  EXPECT_LT(sincePlay, 6.0);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["type"], "no-match");
}

TEST_F(RecognitionHelperLibraryE2E, ARecordingStoredTwiceIsReportedAsTheCopyAddedFirst) {
  ChildProcess child(listening());
  ASSERT_TRUE(waitForType(child, "ready", 15));
  int matches = 0;
  const std::vector<json> lines = linesWhilePlaying(
      child, "heard-23.wav", 12, [&](const json& l) { return isMatch(l) && ++matches == 3; });
  ASSERT_EQ(matches, 3) << "fewer than three match lines while the tune played";
  for (const json& line : lines) {
    if (!isMatch(line)) continue;
    EXPECT_EQ(line["title"], "Tune D") << line;
    EXPECT_GE(line["confidence"].get<double>(), 0.5) << line;
  }
}

TEST_F(RecognitionHelperLibraryE2E, AChangeOfTrackIsReportedWithinTwoSecondsAndTheOldOneNoMore) {
  ChildProcess child(listening());
  ASSERT_TRUE(waitForType(child, "ready", 15));
  const std::vector<json> lines = linesWhilePlaying(child, "change.wav", 25, [](const json& l) {
    return isMatch(l) && l["title"] == "Tune Y" && l["predictedOffsetSeconds"].get<double>() > 4.0;
  });
  std::optional<double> firstY;
  bool heardX = false;
  for (const json& line : lines) {
    if (!isMatch(line)) continue;
    const double predicted = line["predictedOffsetSeconds"];
    if (line["title"] == "Tune X") {
      heardX = true;
      // X plays from its start, so its predicted position is the time into the file.
      EXPECT_LE(predicted, kChangeAtSeconds + kAnalysisLag) << "the old tune after the change";
      EXPECT_FALSE(firstY) << "the old tune again after the new one";
    } else {
      EXPECT_EQ(line["title"], "Tune Y") << line;
      if (!firstY) firstY = predicted;
    }
  }
  EXPECT_TRUE(heardX) << "tune X was never reported";
  ASSERT_TRUE(firstY) << "tune Y was never reported";
  EXPECT_LE(*firstY, 2.0 + kOffsetSlack);
}

}  // namespace
}  // namespace kavlo::recognition
