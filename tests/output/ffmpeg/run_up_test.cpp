// The run-up to an exact seek target between keyframes, on a clip with motion and B-frames made at
// test time: every picture the decode worker queues from the target on, across the next keyframe
// (where a run-up decoded apart hands over to the playback decoder), equals, byte for byte, the
// same picture of a plain decode of the file (one thread, nothing skipped). Also starts served
// from an intra-coded copy of the clip: the copied pictures are the right ones (close to the
// plain decode), and the decoder takes over after them with nothing repeated or left out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "common/ffmpeg/handles.h"
#include "common/ffmpeg/library_setup.h"
#include "output/platform/ffmpeg/decode_worker.h"
#include "output/platform/ffmpeg/head_decoding.h"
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
        DecoderSettings{0, &pool, nullptr, nullptr});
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

// Peak signal-to-noise ratio of a against b, in dB (99 when identical).
double psnr(const Planes& a, const Planes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

// The whole clip copied as the prepared asset's loader copies it.
std::shared_ptr<IntraCopy> copyOf(const std::string& path, IntraCopyLimits limits) {
  auto copy = std::make_shared<IntraCopy>(limits);
  OpenResult source = MediaSource::open(path, [] { return false; });
  if (!source) return copy;
  auto decoder = VideoDecoder::open((*source)->videoStream(), 0, nullptr);
  auto encoder = IntraEncoder::open(kWidth, kHeight, 2);
  if (!decoder || encoder == nullptr) return copy;
  copyGroups(**source, **decoder, *encoder, *copy, limits, [] { return false; });
  return copy;
}

TEST(RunUpTest, AStartServedFromTheIntraCopyHandsOverWithNothingRepeatedOrLeftOut) {
  kavlo::ffmpeg::silenceLibraryLogging();
  const Clip& clip = movingClip();
  ASSERT_EQ(clip.pictures.size(), 150u) << "the clip could not be made";
  const std::shared_ptr<IntraCopy> whole = copyOf(clip.path, IntraCopyLimits{});
  ASSERT_EQ(whole->pictures(), 150u);
  EXPECT_TRUE(std::isinf(whole->spanFor(4.5).handOverAt));
  struct Case {
    const char* what;
    double target;
    bool early;    // seeked before the worker has the media
    bool partial;  // a copy that ran into its bound at about 1.6 s (the group at 0 s unfinished)
    int copied;    // pictures queued from the copy; -1: all the partial copy holds from the target
  };
  const Case cases[] = {
      {"mid-group, handed over at 2 s", 1.5, true, false, 15},
      {"mid-group, seek while playing", 3.3, false, false, 21},
      {"the last group, to the end", 4.5, true, false, 15},
      {"on a keyframe: not from the copy", 2.0, true, false, 0},
      {"the copy stops before the keyframe: run-up behind it", 1.0, true, true, -1},
      {"past what the copy holds", 1.9, true, true, 0},
  };
  IntraCopyLimits bounded;
  bounded.maxBytes = whole->bytes() * 48 / 150;
  const std::shared_ptr<IntraCopy> partial = copyOf(clip.path, bounded);
  ASSERT_TRUE(partial->final());
  ASSERT_EQ(partial->resumeAt(), 0);  // no group complete
  ASSERT_TRUE(std::isnan(partial->spanFor(1.0).handOverAt));
  FramePool pool;
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<IntraCopy> copy = c.partial ? partial : whole;
    if (c.copied < 0) c.copied = static_cast<int>(copy->spanFor(c.target).pictures.size());
    auto channel =
        std::make_shared<DecodeChannel>(QueueLimits{}, std::make_shared<std::atomic<uint64_t>>(0));
    if (c.early) channel->seek(c.target);
    std::thread worker([&] {
      runDecodeWorker(
          channel,
          [&](const std::function<bool()>& stop) { return MediaSource::open(clip.path, stop); },
          DecoderSettings{0, &pool, nullptr, copy});
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto next = [&]() -> std::optional<DecodedFrame> {
      while (std::chrono::steady_clock::now() < until) {
        if (auto decoded = channel->popIfDue(0, true)) return decoded;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return std::nullopt;
    };
    if (!c.early) {
      ASSERT_TRUE(next().has_value());  // playing from 0
      channel->seek(c.target);
    }
    const int first = static_cast<int>(std::lround(c.target * kFps));
    const int last = std::min(first + 40, 149);
    for (int expected = first; expected <= last; ++expected) {
      std::optional<DecodedFrame> decoded = next();
      ASSERT_TRUE(decoded.has_value()) << "the worker stopped at picture " << expected;
      // Never one before the start, none repeated or missing: each in turn.
      ASSERT_EQ(std::lround(decoded->ptsSeconds * kFps), expected);
      const Planes planes = copyPlanes(decoded->frame->planes, decoded->frame->pitches);
      const Planes& plain = clip.pictures[static_cast<size_t>(expected)];
      if (expected < first + c.copied) {
        // The copied picture is this one: close to it, and further from its neighbours.
        const double own = psnr(planes, plain);
        EXPECT_GT(own, 32) << "picture " << expected;
        if (expected + 1 < 150) {
          EXPECT_GT(own, psnr(planes, clip.pictures[static_cast<size_t>(expected + 1)]) + 3);
        }
      } else {
        EXPECT_TRUE(planes == plain) << "picture " << expected << " after the hand-over";
      }
    }
    EXPECT_EQ(channel->copiedFrames(), c.copied);
    channel->requestStop();
    worker.join();
  }
}

TEST(IntraCopyTest, HoldsWithinItsBoundsAndReleasesAtOnce) {
  auto picture = [](int index, bool keyframe, int bytes) {
    kavlo::ffmpeg::PacketHandle jpeg(av_packet_alloc());
    av_new_packet(jpeg.get(), bytes);
    return CopiedPicture{std::move(jpeg), index / 30.0, 1 / 30.0, keyframe};
  };
  IntraCopyLimits limits;
  limits.maxBytes = 100;
  limits.maxTotalBytes = 150;
  auto total = std::make_shared<std::atomic<size_t>>(0);
  IntraCopy first(limits, total);
  IntraCopy second(limits, total);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(first.add(picture(i, i % 4 == 0, 10)));
  EXPECT_EQ(first.pictures(), 8u);
  EXPECT_NEAR(first.resumeAt(), 4 / 30.0, 1e-9);  // the group at picture 4 is not complete yet
  // Past the bound of the whole process (80 + 80 > 150): the second copy ends, keeping what it had.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(second.add(picture(i, i % 4 == 0, 10)));
  EXPECT_FALSE(second.add(picture(7, false, 10)));
  EXPECT_TRUE(second.final());
  EXPECT_EQ(second.spanFor(5 / 30.0).pictures.size(), 2u);  // pictures 5 and 6, then a run-up
  EXPECT_TRUE(std::isnan(second.spanFor(5 / 30.0).handOverAt));
  EXPECT_EQ(total->load(), 150u);
  // Its own bound, once the other copy is gone.
  second.release();
  EXPECT_EQ(total->load(), 80u);
  EXPECT_TRUE(first.add(picture(8, true, 10)));
  EXPECT_TRUE(first.add(picture(9, false, 10)));
  EXPECT_FALSE(first.add(picture(10, false, 10)));  // 110 > 100
  EXPECT_EQ(first.bytes(), 100u);
  EXPECT_EQ(total->load(), 100u);
  first.release();
  EXPECT_EQ(total->load(), 0u);
  EXPECT_TRUE(first.spanFor(1 / 30.0).pictures.empty());
  EXPECT_FALSE(first.add(picture(0, true, 10)));  // a release is final
}

// A 1920x1080 I420 picture: smooth shading with soft-edged bars, or one-pixel cells.
kavlo::ffmpeg::FrameHandle largePicture(bool fineDetail) {
  kavlo::ffmpeg::FrameHandle frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 1920;
  frame->height = 1080;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? 1920 : 960;
    const int height = plane == 0 ? 1080 : 540;
    for (int y = 0; y < height; ++y) {
      uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
      for (int x = 0; x < width; ++x) {
        const int smooth = 40 + (x * 150 / width) + ((x / 240) % 2) * 30 + y * 20 / height;
        const int cells = ((x * 7 + y * 13) ^ (x * y)) % 3 == 0 ? 235 : 16;
        row[x] = static_cast<uint8_t>(plane > 0 ? 128 + (x + y) % 8 : fineDetail ? cells : smooth);
      }
    }
  }
  return frame;
}

double lumaPsnr(const VideoFrame& a, const AVFrame& b) {
  double sum = 0;
  for (int y = 0; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) {
      const double d = a.planes[0][static_cast<ptrdiff_t>(y) * a.pitches[0] + x] -
                       b.data[0][static_cast<ptrdiff_t>(y) * b.linesize[0] + x];
      sum += d * d;
    }
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * b.width * b.height / sum);
}

TEST(IntraCodecTest, LargePicturesAreCodedAtHalfSizeUnlessTheyLoseTheirDetail) {
  kavlo::ffmpeg::silenceLibraryLogging();
  struct Case {
    const char* what;
    bool fineDetail;
    int codedWidth;  // of the JPEG
    double minPsnr;  // of the picture shown against the source
    size_t maxBytesASecond = 0;
  };
  const Case cases[] = {
      {"smooth: half size, shown at full size", false, 960, 34},
      {"one-pixel cells: their own size", true, 1920, 25},
      {"one-pixel cells too large for a second within the bound: none", true, 0, 0, 2 << 20},
      {"smooth, the same bound: half size", false, 960, 34, 2 << 20},
  };
  FramePool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kavlo::ffmpeg::FrameHandle source = largePicture(c.fineDetail);
    ASSERT_NE(source, nullptr);
    auto encoder = IntraEncoder::open(1920, 1080, 1, c.maxBytesASecond);
    ASSERT_NE(encoder, nullptr);
    std::vector<CopiedPicture> out;
    encoder->encode(source.get(), 3, 0, 1 / 30.0, true, out);
    encoder->finish(out);
    ASSERT_EQ(out.size(), 1u);
    if (c.codedWidth == 0) {
      EXPECT_EQ(out[0].jpeg, nullptr);
      continue;
    }
    ASSERT_NE(out[0].jpeg, nullptr);
    EXPECT_EQ(out[0].width, 1920);
    EXPECT_EQ(out[0].height, 1080);
    EXPECT_DOUBLE_EQ(encoder->codedShare(), c.codedWidth == 960 ? 0.25 : 1.0);
    auto decoder = IntraDecoder::open(&pool);
    ASSERT_NE(decoder, nullptr);
    ConvertedFrame coded = decoder->decode(*out[0].jpeg);
    ASSERT_NE(coded.frame, nullptr);
    EXPECT_EQ(coded.frame->width, c.codedWidth);
    ConvertedFrame shown = decoder->decode(*out[0].jpeg, out[0].width, out[0].height);
    ASSERT_NE(shown.frame, nullptr);
    ASSERT_EQ(shown.frame->width, 1920);
    ASSERT_EQ(shown.frame->height, 1080);
    EXPECT_GT(lumaPsnr(*shown.frame, *source), c.minPsnr);
  }
}

TEST(IntraCopyTest, NoCopyOfPicturesTooLargeToFillASecondWithinTheBound) {
  kavlo::ffmpeg::silenceLibraryLogging();
  const Clip& clip = movingClip();
  const std::shared_ptr<IntraCopy> whole = copyOf(clip.path, IntraCopyLimits{});
  ASSERT_EQ(whole->pictures(), 150u);
  IntraCopyLimits tight;
  tight.maxBytes = whole->bytes() * 20 / 150;  // about two thirds of a second of pictures
  const std::shared_ptr<IntraCopy> none = copyOf(clip.path, tight);
  EXPECT_TRUE(none->final());
  EXPECT_EQ(none->pictures(), 0u);
  EXPECT_EQ(none->bytes(), 0u);
  EXPECT_TRUE(none->spanFor(1.0).pictures.empty());
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
