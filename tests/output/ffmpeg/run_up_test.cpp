// The run-up to an exact seek target between keyframes, on a clip with motion and B-frames made at
// test time: every picture the decode worker queues from the target on, across the next keyframe
// (where a run-up decoded apart hands over to the playback decoder), equals, byte for byte, the
// same picture of a plain decode of the file (one thread, nothing skipped).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "common/ffmpeg/handles.h"
#include "common/ffmpeg/library_setup.h"
#include "output/platform/ffmpeg/decode_worker.h"
#include "test_env.h"

namespace kavlo::output::ffmpeg {
namespace {

using kavlo::testing::makeTempDir;
using kavlo::testing::runCommand;

constexpr int kFps = 30;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The planes of one I420 picture, rows without padding.
using Planes = std::vector<uint8_t>;

Planes copyPlanes(const uint8_t* const planes[3], const int pitches[3]) {
  Planes bytes;
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? kWidth : kWidth / 2;
    const int height = plane == 0 ? kHeight : kHeight / 2;
    for (int row = 0; row < height; ++row) {
      const uint8_t* line = planes[plane] + static_cast<ptrdiff_t>(row) * pitches[plane];
      bytes.insert(bytes.end(), line, line + width);
    }
  }
  return bytes;
}

// Every picture of the file in display order, decoded plainly.
std::vector<Planes> plainDecode(const std::string& path) {
  std::vector<Planes> pictures;
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return pictures;
  kavlo::ffmpeg::FormatContextHandle format(opened);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return pictures;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return pictures;
  const AVCodecParameters* parameters = format->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  kavlo::ffmpeg::CodecContextHandle context(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(context.get(), parameters);
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return pictures;
  kavlo::ffmpeg::PacketHandle packet(av_packet_alloc());
  kavlo::ffmpeg::FrameHandle frame(av_frame_alloc());
  const auto take = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      pictures.push_back(copyPlanes(frame->data, frame->linesize));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    take();
  }
  avcodec_send_packet(context.get(), nullptr);
  take();
  return pictures;
}

struct Clip {
  std::string path;
  std::vector<Planes> pictures;
};

// 5 s of a moving test pattern, keyframes every 2 s, three B-frames with pyramid references.
const Clip& movingClip() {
  static const Clip clip = [] {
    Clip made;
    made.path = makeTempDir("kavlo-run-up") + "/moving.mp4";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 5 "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p "
        "-x264-params keyint=60:min-keyint=60:scenecut=0:bframes=3:b-pyramid=normal \"" +
        made.path + "\" 2>&1";
    if (runCommand(command).status == 0) made.pictures = plainDecode(made.path);
    return made;
  }();
  return clip;
}

TEST(RunUpTest, PicturesFromAnExactSeekTargetOnAreThoseOfAPlainDecode) {
  kavlo::ffmpeg::silenceLibraryLogging();
  const Clip& clip = movingClip();
  ASSERT_EQ(clip.pictures.size(), 150u) << "the clip could not be made";
  struct Case {
    double target;
    bool longRunUp;  // far enough past its keyframe to be decoded apart (given the threads)
  };
  const Case cases[] = {
      {1.5, true},   // 45 pictures past the keyframe at 0, on past the one at 2 s
      {3.3, true},   // 39 past the keyframe at 2 s, across the one at 4 s
      {0.1, false},  // 3 past a keyframe: the playback decoder runs up
      {2.0, false},  // on a keyframe
      {1.95, true},  // the last picture before a keyframe
  };
  const bool threadsToSpare = std::thread::hardware_concurrency() >
                              static_cast<unsigned>(kavlo::ffmpeg::decoderThreadCount(0));
  FramePool pool;
  auto channel =
      std::make_shared<DecodeChannel>(QueueLimits{}, std::make_shared<std::atomic<uint64_t>>(0));
  std::thread worker([&] {
    runDecodeWorker(
        channel,
        [&](const std::function<bool()>& stop) { return MediaSource::open(clip.path, stop); },
        DecoderSettings{0, &pool, nullptr});
  });
  int64_t apartBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    channel->seek(c.target);
    const int first = static_cast<int>(std::lround(c.target * kFps));
    const int last = std::min(first + 40, 149);
    int expected = first;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (expected <= last && std::chrono::steady_clock::now() < until) {
      std::optional<DecodedFrame> decoded = channel->popIfDue(0, true);
      if (!decoded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const VideoFrame& picture = *decoded->frame;
      ASSERT_EQ(picture.format, VideoFrame::Format::kI420);
      ASSERT_EQ(std::lround(decoded->ptsSeconds * kFps), expected);  // none missing, in order
      EXPECT_TRUE(copyPlanes(picture.planes, picture.pitches) ==
                  clip.pictures[static_cast<size_t>(expected)])
          << "picture " << expected;
      ++expected;
    }
    EXPECT_GT(expected, last) << "the worker stopped at picture " << expected;
    const int64_t apart = channel->runUpsApart();
    EXPECT_EQ(apart - apartBefore, c.longRunUp && threadsToSpare ? 1 : 0);
    apartBefore = apart;
  }
  channel->requestStop();
  worker.join();
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
