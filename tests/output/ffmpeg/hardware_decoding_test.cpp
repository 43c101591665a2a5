// The decoder's choice between hardware and software on real clips: a machine without a device
// (and a forced switch) decodes in software as before, a device node that does not open leaves
// no device and nothing on standard error, and a hardware decoder that fails on its first
// pictures hands the stream to a software decoder without losing or repeating a picture. No
// machine these tests run on needs a device: the failing hardware decoder is the decoder's
// stand-in (a one-thread software decoder watched like a hardware one).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clips.h"
#include "output/platform/ffmpeg/frame_pool.h"
#include "output/platform/ffmpeg/hardware_device.h"
#include "output/platform/ffmpeg/media_source.h"
#include "output/platform/ffmpeg/video_decoder.h"
#include "test_env.h"

namespace kavlo::output::ffmpeg {
namespace {

struct Decoded {
  std::vector<int> numbers;  // frame numbers read back from the pictures, in order
  DecodeChoice choice;       // the decoder's choice at the end
};

class HardwareDecodingTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kavlo::testing::makeTempDir("kavlo-hw-decode"); }

  std::string clip(const kavlo::testing::ClipFormat& format, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(kavlo::testing::makeNumberedClip(path, format));
    return path;
  }

  // Decodes the whole clip the way a decode worker does, with unreferenced pictures skipped for
  // the first skipPackets packets (a run-up to a seek target).
  static Decoded decode(const std::string& path, const DecodeOptions& options, FramePool* pool,
                        int skipPackets = 0) {
    Decoded result;
    OpenResult opened = MediaSource::open(path);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return result;
    MediaSource& source = **opened;
    auto opening = VideoDecoder::open(source.videoStream(), 2, pool, options);
    EXPECT_TRUE(opening) << opening.error().message;
    if (!opening) return result;
    VideoDecoder& decoder = **opening;
    kavlo::ffmpeg::PacketHandle packet(av_packet_alloc());
    kavlo::ffmpeg::FrameHandle frame(av_frame_alloc());
    const auto drain = [&] {
      while (decoder.receive(frame.get()) >= 0) {
        ConvertedFrame converted = decoder.convert(frame.get());
        EXPECT_NE(converted.frame, nullptr);
        if (converted.frame) {
          result.numbers.push_back(
              kavlo::testing::lumaToFrameNumber(kavlo::testing::centreLuma(*converted.frame)));
        }
        av_frame_unref(frame.get());
      }
    };
    const auto send = [&](const AVPacket* p) {
      for (int attempt = 0; attempt < 64 && decoder.send(p) == AVERROR(EAGAIN); ++attempt) {
        drain();
      }
      drain();
    };
    int sent = 0;
    while (av_read_frame(source.format(), packet.get()) >= 0) {
      if (packet->stream_index == source.info().videoStream) {
        decoder.setSkipUnreferenced(sent++ < skipPackets);
        send(packet.get());
      }
      av_packet_unref(packet.get());
    }
    send(nullptr);
    result.choice = decoder.choice();
    return result;
  }

  std::string dir_;
};

std::vector<int> countingFrom0(size_t count) {
  std::vector<int> numbers;
  for (size_t i = 0; i < count; ++i) numbers.push_back(static_cast<int>(i % 32));
  return numbers;
}

TEST_F(HardwareDecodingTest, WithoutADeviceOrWithSoftwareForcedTheStreamDecodesInSoftware) {
  kavlo::testing::ClipFormat format;
  format.seconds = 1;
  const std::string path = clip(format, "clip.mp4");
  DecodeOptions none;
  const Decoded plain = decode(path, none, nullptr);
  EXPECT_EQ(plain.numbers, countingFrom0(30));
  EXPECT_EQ(plain.choice, (DecodeChoice{DecodePath::kSoftware, SoftwareReason::kNoDevice}));

  // Forcing wins even over a decoder that would start on (stand-in) hardware.
  DecodeOptions forced;
  forced.softwareForced = true;
  forced.simulatedHardwareFailureAt = 0;
  const Decoded forcedDecode = decode(path, forced, nullptr);
  EXPECT_EQ(forcedDecode.numbers, plain.numbers);
  EXPECT_EQ(forcedDecode.choice, (DecodeChoice{DecodePath::kSoftware, SoftwareReason::kForced}));
}

TEST(HardwareDeviceTest, RenderNodesAreFoundInNumberOrderAndANodeThatDoesNotOpenGivesNoDevice) {
  EXPECT_TRUE(renderNodes("/nonexistent/dri").empty());
  const std::string dir = kavlo::testing::makeTempDir("kavlo-dri");
  for (const char* name : {"renderD129", "card0", "renderD128", "renderDx", "by-path"}) {
    std::ofstream(dir + "/" + name) << "not a device";
  }
  const std::vector<std::string> nodes = renderNodes(dir);
  EXPECT_EQ(nodes, (std::vector<std::string>{dir + "/renderD128", dir + "/renderD129"}));

  EXPECT_EQ(openDecodeDevice({}).context, nullptr);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const HardwareDevice device = openDecodeDevice(nodes);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(device.context, nullptr);
  EXPECT_EQ(out, "");  // standard output carries the helper's events only
  EXPECT_EQ(err, "");
}

TEST(HardwareDeviceTest, AMachineWithoutRenderNodesDecodesWithoutADevice) {
  if (!renderNodes("/dev/dri").empty()) GTEST_SKIP() << "this machine has render nodes";
  EXPECT_EQ(sharedDecodeDevice().context, nullptr);
  EXPECT_EQ(processDecodeOptions().device, nullptr);
}

TEST_F(HardwareDecodingTest, AHardwareFailureOnTheFirstPicturesHandsTheStreamToSoftwareWhole) {
  kavlo::testing::ClipFormat format;
  format.seconds = 1;
  format.gop = 12;
  const std::string path = clip(format, "clip.mp4");
  format.seconds = 0.2;  // 6 pictures: the decoder drains before the failure comes
  const std::string shortPath = clip(format, "short.mp4");

  struct Case {
    const char* name;
    const std::string& path;
    int failAt;
    int skipPackets;
  };
  const Case cases[] = {
      {"at the first picture", path, 0, 0},
      {"at the second picture", path, 1, 0},
      {"at the last watched picture", path, FirstPicturesWatch::kWatchedPictures - 1, 0},
      {"during a run-up of skipped pictures", path, 2, 14},
      {"after the input ended", shortPath, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool(size_t{32} << 20);
    const Decoded expected = decode(c.path, DecodeOptions{}, &pool, c.skipPackets);
    ASSERT_FALSE(expected.numbers.empty());
    DecodeOptions failing;
    failing.simulatedHardwareFailureAt = c.failAt;
    const Decoded fellBack = decode(c.path, failing, &pool, c.skipPackets);
    EXPECT_EQ(fellBack.numbers, expected.numbers);  // no picture lost, none twice
    EXPECT_EQ(fellBack.choice,
              (DecodeChoice{DecodePath::kSoftware, SoftwareReason::kFirstPicturesFailed}));
    EXPECT_EQ(pool.figures().liveBytes, 0u);  // kept packets and replayed pictures let go of
  }
}

TEST_F(HardwareDecodingTest, AFailureAfterTheFirstPicturesSkipsThatPictureOnTheSameDecoder) {
  kavlo::testing::ClipFormat format;
  format.seconds = 1;
  const std::string path = clip(format, "clip.mp4");
  DecodeOptions failing;
  failing.simulatedHardwareFailureAt = FirstPicturesWatch::kWatchedPictures;
  const Decoded decoded = decode(path, failing, nullptr);
  std::vector<int> expected = countingFrom0(30);
  expected.erase(expected.begin() + FirstPicturesWatch::kWatchedPictures);
  EXPECT_EQ(decoded.numbers, expected);
  EXPECT_EQ(decoded.choice, (DecodeChoice{DecodePath::kHardware, SoftwareReason::kNone}));
}

TEST_F(HardwareDecodingTest, TheDecoderLogSaysWhichDecoderAStreamGetsOnlyWhenAskedFor) {
  kavlo::testing::ClipFormat format;
  format.seconds = 0.5;
  const std::string path = clip(format, "clip.mp4");
  DecodeOptions options;
  options.simulatedHardwareFailureAt = 3;
  ::testing::internal::CaptureStderr();
  (void)decode(path, options, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  options.logChoice = true;
  ::testing::internal::CaptureStderr();
  (void)decode(path, options, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kavlo-native-output-helper: decoding h264 320x240 in hardware (VA-API)\n"
            "kavlo-native-output-helper: decoding h264 320x240 in software (the hardware decoder "
            "failed on the first pictures)\n");

  DecodeOptions none;
  none.logChoice = true;
  ::testing::internal::CaptureStderr();
  (void)decode(path, none, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kavlo-native-output-helper: decoding h264 320x240 in software (no hardware device)\n");
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
