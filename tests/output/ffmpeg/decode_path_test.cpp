// Choosing between the hardware and the software decoder: the choice at open, the watch over a
// hardware decoder's first pictures, and the switches that force software decoding and log the
// choice.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "output/platform/ffmpeg/decode_path.h"

namespace kavlo::output::ffmpeg {
namespace {

TEST(DecodePathTest, AStreamStartsOnHardwareOnlyWithADeviceThatDecodesItsCodecAndNoForcing) {
  struct Case {
    DecoderCapabilities capabilities;
    DecodeChoice expected;
  };
  const DecodeChoice hardware{DecodePath::kHardware, SoftwareReason::kNone};
  // The table fixes the order in which reasons are reported. With no device open the answer is
  // kNoDevice whether or not the codec is supported, so kCodecUnsupported appears only once a
  // device is open.
  const Case cases[] = {
      {{false, true, true}, hardware},
      {{false, false, false}, {DecodePath::kSoftware, SoftwareReason::kNoDevice}},
      {{false, false, true}, {DecodePath::kSoftware, SoftwareReason::kNoDevice}},
      {{false, true, false}, {DecodePath::kSoftware, SoftwareReason::kCodecUnsupported}},
      // Forcing wins over everything, a working device included.
      {{true, true, true}, {DecodePath::kSoftware, SoftwareReason::kForced}},
      {{true, false, false}, {DecodePath::kSoftware, SoftwareReason::kForced}},
  };
  for (const Case& c : cases) {
    // Prints the three flags as digits, so a failure in the row with a device but no codec support
    // is traced as 010.
    SCOPED_TRACE(::testing::Message() << c.capabilities.softwareForced << c.capabilities.deviceOpen
                                      << c.capabilities.codecSupported);
    EXPECT_EQ(chooseDecodePath(c.capabilities), c.expected);
  }
}

TEST(DecodePathTest, AFailureOrARefusalOnTheFirstPicturesFallsBackAndLaterOnesAreLivedWith) {
  // Both kinds of bad event must give the same verdicts, and each gets fresh watches because a
  // watch carries state from one observe() to the next.
  for (HardwareEvent bad : {HardwareEvent::kFailure, HardwareEvent::kSoftwarePicture}) {
    SCOPED_TRACE(static_cast<int>(bad));
    FirstPicturesWatch first;  // before any picture (the device refused the stream at once)
    EXPECT_EQ(first.observe(bad), FirstPicturesWatch::Verdict::kFallBack);

    FirstPicturesWatch watch;
    // Feeds one picture fewer than the window holds, so the bad event below arrives as the last
    // observation still watched. With a window of 3, for example, i takes 0 and 1.
    for (int i = 0; i + 1 < FirstPicturesWatch::kWatchedPictures; ++i) {
      EXPECT_EQ(watch.observe(HardwareEvent::kPicture), FirstPicturesWatch::Verdict::kCarryOn);
    }
    EXPECT_TRUE(watch.watching());
    EXPECT_EQ(watch.observe(bad), FirstPicturesWatch::Verdict::kFallBack);  // the last watched

    FirstPicturesWatch proven;
    // A full window of good pictures ends the watch, after which the same bad event no longer
    // causes a fallback.
    for (int i = 0; i < FirstPicturesWatch::kWatchedPictures; ++i) {
      proven.observe(HardwareEvent::kPicture);
    }
    EXPECT_FALSE(proven.watching());
    EXPECT_EQ(proven.observe(bad), FirstPicturesWatch::Verdict::kCarryOn);

    FirstPicturesWatch stopped;  // the kept packets outgrew their bound
    // Stopping ends the watch even though no picture was seen; without this call the same event
    // would give kFallBack, as it does for first.
    stopped.stop();
    EXPECT_EQ(stopped.observe(bad), FirstPicturesWatch::Verdict::kCarryOn);
  }
}

TEST(DecodePathTest, TheSwitchesAreOnOnlyForTheTextOne) {
  // Stands in for the process environment: an unset name reads as nullptr, as with getenv. The
  // returned pointers point into env, which lives until readDecodeSwitches returns.
  const auto read = [](std::map<std::string, std::string> env) {
    return readDecodeSwitches([&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  EXPECT_FALSE(read({}).softwareForced);
  EXPECT_FALSE(read({}).logChoice);
  const DecodeSwitches on =
      read({{"KAVLO_NATIVE_SOFTWARE_DECODE", "1"}, {"KAVLO_NATIVE_DECODER_LOG", "1"}});
  EXPECT_TRUE(on.softwareForced);
  EXPECT_TRUE(on.logChoice);
  // The comparison is with the exact text, neither parsed as a number nor trimmed, so 01 and a
  // padded 1 leave both switches off, as does a variable set to nothing.
  for (const char* value : {"", "0", "true", "yes", "01", " 1", "1 "}) {
    SCOPED_TRACE(value);
    const DecodeSwitches off =
        read({{"KAVLO_NATIVE_SOFTWARE_DECODE", value}, {"KAVLO_NATIVE_DECODER_LOG", value}});
    EXPECT_FALSE(off.softwareForced);
    EXPECT_FALSE(off.logChoice);
  }
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
