// kavlo-native-output-helper's choice of video decoder end to end: a deck plays its clip whatever
// the switches say, standard error stays empty unless KAVLO_NATIVE_DECODER_LOG is 1, and then it
// carries one line per opened stream saying which decoder it got (software without a device, and
// software whenever KAVLO_NATIVE_SOFTWARE_DECODE is 1). Needs DISPLAY (a private X server, as
// scripts/with-test-servers.sh provides).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "clips.h"
#include "output/platform/ffmpeg/hardware_device.h"
#include "test_env.h"

namespace kavlo::output::ffmpeg {
namespace {

using kavlo::testing::ChildProcess;
using kavlo::testing::LaunchOptions;
using kavlo::testing::Seconds;
using nlohmann::json;

const std::string kLinePrefix = "kavlo-native-output-helper: decoding h264 320x240 in ";

// Plays path on deck A with the given switches until a cadence report shows decoded pictures,
// closes the helper and returns what it wrote on standard error.
std::vector<std::string> playAndReadStandardError(
    const std::string& path, const std::map<std::string, std::optional<std::string>>& switches) {
  LaunchOptions options;
  options.executable = std::string(KAVLO_BIN_DIR) + "/kavlo-native-output-helper";
  options.env = switches;
  options.env["DISPLAY"] = kavlo::testing::envOr("DISPLAY");
  options.env["KAVLO_NATIVE_FRAME_PROBE"] = "1";
  ChildProcess helper(options);
  EXPECT_TRUE(helper.started()) << helper.startError();
  const auto isEvent = [](const std::string& name) {
    return [name](const std::string& line) {
      const json event = json::parse(line, nullptr, false);
      return !event.is_discarded() && event.value("event", "") == name;
    };
  };
  EXPECT_TRUE(helper.waitForStdout(isEvent("ready"), Seconds(15)));
  helper.writeLine(json{
      {"type", "state"}, {"layers", {{"A", {{"path", path}}}}}, {"crossfade", 0}, {"playing", true}}
                       .dump());
  const auto cadence = helper.waitForStdout(
      [](const std::string& line) {
        const json event = json::parse(line, nullptr, false);
        return !event.is_discarded() && event.value("event", "") == "cadence" &&
               event.value("layer", "") == "A" && event.value("decodedFramesAvailable", 0) > 0;
      },
      Seconds(20));
  EXPECT_TRUE(cadence) << "deck A showed no decoded pictures";
  helper.writeLine(R"({"type":"close"})");
  const auto status = helper.waitExit(Seconds(10));
  EXPECT_TRUE(status && status->exited && status->code == 0);
  return helper.drainStderr();
}

class DecoderChoiceEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kavlo::testing::envOr("DISPLAY").empty()) << "DISPLAY must name the test X server";
    path_ = kavlo::testing::makeTempDir("kavlo-decoder-choice") + "/clip.mp4";
    kavlo::testing::ClipFormat format;
    format.seconds = 10;
    ASSERT_TRUE(kavlo::testing::makeNumberedClip(path_, format));
  }
  std::string path_;
};

TEST_F(DecoderChoiceEndToEndTest, StandardErrorStaysEmptyWithoutTheLogSwitch) {
  for (const char* forced : {"1", "0"}) {
    SCOPED_TRACE(forced);
    EXPECT_EQ(playAndReadStandardError(path_, {{"KAVLO_NATIVE_SOFTWARE_DECODE", forced},
                                               {"KAVLO_NATIVE_DECODER_LOG", std::nullopt}}),
              std::vector<std::string>{});
  }
}

TEST_F(DecoderChoiceEndToEndTest, TheLogNamesTheSoftwareDecoderWhenForcedOrWithoutADevice) {
  EXPECT_EQ(playAndReadStandardError(
                path_, {{"KAVLO_NATIVE_SOFTWARE_DECODE", "1"}, {"KAVLO_NATIVE_DECODER_LOG", "1"}}),
            std::vector<std::string>{kLinePrefix + "software (KAVLO_NATIVE_SOFTWARE_DECODE=1)"});
  if (!renderNodes("/dev/dri").empty()) GTEST_SKIP() << "this machine has render nodes";
  EXPECT_EQ(playAndReadStandardError(path_, {{"KAVLO_NATIVE_SOFTWARE_DECODE", std::nullopt},
                                             {"KAVLO_NATIVE_DECODER_LOG", "1"}}),
            std::vector<std::string>{kLinePrefix + "software (no hardware device)"});
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
