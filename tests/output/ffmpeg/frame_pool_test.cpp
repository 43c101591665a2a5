// The picture buffers shared by the backend's decoders: released buffers are taken again by the
// next picture of the same size (also by the next decoder, which is what keeps memory flat when
// items come and go), the pool holds no more than its bound, buffers stay valid after the pool is
// gone, and decoded pictures are the right ones. Decoders parked between items serve only streams
// they decode like a new decoder would. A stopped channel lets go of its queue.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clips.h"
#include "output/platform/ffmpeg/decode_channel.h"
#include "output/platform/ffmpeg/decoder_shelf.h"
#include "output/platform/ffmpeg/frame_pool.h"
#include "output/platform/ffmpeg/media_source.h"
#include "output/platform/ffmpeg/video_decoder.h"
#include "test_env.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace kavlo::output::ffmpeg {
namespace {

struct BufferRelease {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using Buffer = std::unique_ptr<AVBufferRef, BufferRelease>;

TEST(FramePoolTest, AReleasedBufferIsTakenAgainByTheNextPictureOfItsSize) {
  FramePool pool(1000000);
  Buffer first(pool.take(300000));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first->data) % 64, 0u);
  EXPECT_EQ(first->data[299999], 0);  // fresh buffers are zero-filled
  std::memset(first->data, 7, 300000);
  const uint8_t* memory = first->data;
  first.reset();
  EXPECT_EQ(pool.figures().idleBytes, 300000u);
  EXPECT_EQ(pool.figures().liveBytes, 0u);

  Buffer other(pool.take(200000));  // another size: a buffer of its own
  Buffer again(pool.take(300000));
  EXPECT_EQ(again->data, memory);
  const FramePoolFigures figures = pool.figures();
  EXPECT_EQ(figures.allocated, 2);
  EXPECT_EQ(figures.reused, 1);
  EXPECT_EQ(figures.liveBytes, 500000u);
  EXPECT_EQ(figures.idleBytes, 0u);
}

TEST(FramePoolTest, HoldsNoMoreThanItsBoundOldestReleasedOutFirst) {
  FramePool pool(1000000);
  std::vector<Buffer> held;
  for (int i = 0; i < 5; ++i) held.emplace_back(pool.take(300000));  // 1.5 MB in use: allowed
  EXPECT_EQ(pool.figures().liveBytes, 1500000u);
  held.clear();  // released in order: only what fits the bound stays
  FramePoolFigures figures = pool.figures();
  EXPECT_LE(figures.idleBytes, 1000000u);
  EXPECT_EQ(figures.idleBytes, 900000u);
  EXPECT_EQ(figures.freed, 2);

  // A new size pushes out idle buffers of the old one when it needs the room.
  std::vector<Buffer> larger;
  for (int i = 0; i < 2; ++i) larger.emplace_back(pool.take(450000));
  larger.clear();
  figures = pool.figures();
  EXPECT_LE(figures.idleBytes, 1000000u);
  Buffer reused(pool.take(450000));
  EXPECT_EQ(pool.figures().reused, 1);
  // A buffer larger than the whole bound is never kept.
  Buffer huge(pool.take(2000000));
  const int64_t freedBefore = pool.figures().freed;
  huge.reset();
  EXPECT_EQ(pool.figures().freed, freedBefore + 1);
}

TEST(FramePoolTest, PastTheBoundTheLastReleasedBuffersAreStillTakenAgain) {
  FramePool pool(1000000);
  std::vector<Buffer> held;
  for (int i = 0; i < 5; ++i) held.emplace_back(pool.take(300000));  // more than the bound in use
  // Decoding goes on: each picture shown lets one go, each decoded takes one.
  for (int i = 0; i < 20; ++i) {
    held.erase(held.begin());
    held.emplace_back(pool.take(300000));
  }
  FramePoolFigures figures = pool.figures();
  EXPECT_EQ(figures.allocated, 5);
  EXPECT_EQ(figures.reused, 20);
  EXPECT_EQ(figures.freed, 0);
  // Released past the bound: only the reserve of the last three stays.
  held.resize(2);
  figures = pool.figures();
  EXPECT_EQ(figures.idleBytes, 900000u);
  EXPECT_EQ(figures.freed, 0);
  held.clear();
  EXPECT_LE(pool.figures().idleBytes + pool.figures().liveBytes, 1000000u);
}

TEST(FramePoolTest, ConvertedPicturesTakeOnePooledBufferForAllTheirPlanes) {
  FramePool pool(1000000);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 100;
  frame->height = 50;
  ASSERT_TRUE(pool.allocatePicture(frame));
  EXPECT_EQ(frame->buf[1], nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frame->linesize[i] % 64, 0) << i;
    EXPECT_GE(frame->data[i], frame->buf[0]->data);
    const int lines = i == 0 ? 50 : 25;
    EXPECT_LE(frame->data[i] + frame->linesize[i] * lines,
              frame->buf[0]->data + frame->buf[0]->size);
  }
  EXPECT_GE(frame->linesize[0], 100);
  EXPECT_GT(pool.figures().liveBytes, 0u);
  av_frame_free(&frame);
  EXPECT_EQ(pool.figures().liveBytes, 0u);
  EXPECT_GT(pool.figures().idleBytes, 0u);
  AVFrame* palette = av_frame_alloc();
  palette->format = AV_PIX_FMT_PAL8;
  palette->width = 16;
  palette->height = 16;
  EXPECT_FALSE(pool.allocatePicture(palette));  // left to FFmpeg's own allocation
  av_frame_free(&palette);
}

TEST(FramePoolTest, BuffersOutliveThePool) {
  Buffer kept;
  {
    FramePool pool(1000000);
    Buffer idle(pool.take(4096));
    kept.reset(pool.take(4096));
    idle.reset();
  }
  std::memset(kept->data, 1, 4096);  // still valid memory (the sanitizer build checks)
  EXPECT_EQ(kept->data[4095], 1);
  kept.reset();  // the last buffer frees what the pool left
}

class FramePoolDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kavlo::testing::makeTempDir("kavlo-frame-pool"); }

  std::string clip(const kavlo::testing::ClipFormat& format, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(kavlo::testing::makeNumberedClip(path, format));
    return path;
  }

  // Decodes the whole clip through a decoder on pool (taken from shelf when one fits, and parked
  // there afterwards; *reused tells which); the frame numbers read back from the pictures.
  static std::vector<int> decodeAll(const std::string& path, FramePool& pool,
                                    DecoderShelf* shelf = nullptr, bool* reused = nullptr) {
    OpenResult opened = MediaSource::open(path);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return {};
    MediaSource& source = **opened;
    std::unique_ptr<VideoDecoder> decoder =
        shelf ? shelf->take(source.videoStream(), 2, &pool) : nullptr;
    if (reused) *reused = decoder != nullptr;
    if (!decoder) {
      auto opening = VideoDecoder::open(source.videoStream(), 2, &pool);
      EXPECT_TRUE(opening) << opening.error().code;
      if (!opening) return {};
      decoder = std::move(*opening);
    }
    EXPECT_NE(decoder, nullptr);
    if (decoder == nullptr) return {};
    std::vector<int> numbers;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
      while (decoder->receive(frame) >= 0) {
        ConvertedFrame converted = decoder->convert(frame);
        if (converted.frame) {
          numbers.push_back(
              kavlo::testing::lumaToFrameNumber(kavlo::testing::centreLuma(*converted.frame)));
        }
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(source.format(), packet) >= 0) {
      if (packet->stream_index == source.info().videoStream) {
        decoder->send(packet);
        drain();
      }
      av_packet_unref(packet);
    }
    decoder->send(nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    if (shelf) shelf->park(std::move(decoder));
    return numbers;
  }

  std::string dir_;
};

TEST_F(FramePoolDecodeTest, DecodersTakeTheirPicturesFromThePoolAndTheNextDecoderReusesThem) {
  kavlo::testing::ClipFormat format;
  format.seconds = 2;
  format.gop = 15;
  struct Case {
    std::string pixelFormat;
    std::string name;
  };
  // 4:2:0 is handed to the compositor as it is; 4:4:4 goes through the converter.
  for (const Case& c : {Case{"yuv420p", "i420.mp4"}, Case{"yuv444p", "444.mp4"}}) {
    SCOPED_TRACE(c.pixelFormat);
    format.pixelFormat = c.pixelFormat;
    const std::string path = clip(format, c.name);
    FramePool pool(size_t{64} << 20);
    const std::vector<int> first = decodeAll(path, pool);
    ASSERT_EQ(first.size(), 60u);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], static_cast<int>(i % 32));
    const FramePoolFigures afterFirst = pool.figures();
    EXPECT_GT(afterFirst.allocated, 0);
    EXPECT_GT(afterFirst.reused, 0);  // pictures the decoder let go of were taken again
    EXPECT_EQ(afterFirst.liveBytes, 0u);

    // A second decoder (a later item of the same clip) allocates nothing new.
    EXPECT_EQ(decodeAll(path, pool), first);
    EXPECT_EQ(pool.figures().allocated, afterFirst.allocated);
    EXPECT_EQ(pool.figures().liveBytes, 0u);
  }
}

TEST_F(FramePoolDecodeTest, AParkedDecoderServesTheNextStreamItDecodesLikeANewOne) {
  kavlo::testing::ClipFormat format;
  format.seconds = 1;
  const std::string clipA = clip(format, "a.mp4");
  const std::string clipA2 = clip(format, "a2.mp4");  // another file, the same parameters
  format.width = 352;
  const std::string wider = clip(format, "wide.mp4");
  FramePool pool(size_t{64} << 20);
  DecoderShelf shelf(2);
  bool reused = true;
  const std::vector<int> fresh = decodeAll(clipA, pool, &shelf, &reused);
  ASSERT_EQ(fresh.size(), 30u);
  EXPECT_FALSE(reused);
  EXPECT_EQ(shelf.parked(), 1u);
  // Decoded to its end and flushed, the parked decoder starts the next stream from scratch.
  EXPECT_EQ(decodeAll(clipA2, pool, &shelf, &reused), fresh);
  EXPECT_TRUE(reused);
  EXPECT_EQ(decodeAll(wider, pool, &shelf, &reused), fresh);  // another size: a new decoder
  EXPECT_FALSE(reused);
  EXPECT_EQ(shelf.parked(), 2u);
  {
    OpenResult opened = MediaSource::open(clipA);
    ASSERT_TRUE(opened);
    EXPECT_EQ(shelf.take((*opened)->videoStream(), 4, &pool), nullptr);    // other threads
    EXPECT_EQ(shelf.take((*opened)->videoStream(), 2, nullptr), nullptr);  // other pool
  }
  OpenResult opened = MediaSource::open(clipA);
  ASSERT_TRUE(opened);
  auto opening = VideoDecoder::open((*opened)->videoStream(), 2, &pool);
  ASSERT_TRUE(opening);
  shelf.park(std::move(*opening));
  EXPECT_EQ(shelf.parked(), 2u);  // the bound: the oldest was closed
}

TEST(DecodeChannelStopTest, AStoppedChannelLetsGoOfItsQueueButKeepsItsLoopHead) {
  auto serials = std::make_shared<std::atomic<uint64_t>>(0);
  DecodeChannel channel(QueueLimits{}, serials);
  channel.seek(0.0);  // what a deck does after making its item: the loop head starts here
  const std::optional<SeekCommand> seek = channel.takeSeek();
  ASSERT_TRUE(seek.has_value());
  auto picture = std::make_shared<VideoFrame>();
  std::weak_ptr<VideoFrame> watch = picture;
  channel.push(seek->generation, std::move(picture), 0.0, 1 / 30.0, 1000);
  channel.push(seek->generation, std::make_shared<VideoFrame>(), 1 / 30.0, 1 / 30.0, 1000);
  EXPECT_EQ(channel.snapshot().queuedBytes, 2000u);
  channel.requestStop();
  EXPECT_EQ(channel.snapshot().queuedFrames, 0u);
  EXPECT_EQ(channel.snapshot().queuedBytes, 0u);
  double target = -1;
  EXPECT_EQ(channel.head(&target).size(), 2u);  // still there for the kept loop heads
  EXPECT_EQ(target, 0.0);
  EXPECT_FALSE(watch.expired());  // held by the head only
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
