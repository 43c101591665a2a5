// The FFmpeg playback backend on real clips made at test time, with a virtual host clock and a
// run loop the test drives: decoding runs for real on the backend's workers, while the media
// clock, observers and completions move only when the test advances time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "clips.h"
#include "output/platform/ffmpeg/ffmpeg_asset.h"
#include "output/platform/ffmpeg/ffmpeg_media.h"
#include "output/platform/ffmpeg/media_source.h"
#include "test_env.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output::ffmpeg {
namespace {

using kavlo::output::testing::FakeHostClock;
using kavlo::output::testing::FakeRunLoop;
using namespace kavlo::testing;
using namespace std::string_literals;

constexpr double kTick = 1.0 / 60;

class Clips {
 public:
  static const Clips& get() {
    static const Clips clips;
    return clips;
  }
  std::string dir;
  std::string numbered;   // 320x240, 30 fps, 4 s (120 frames), keyframe every 30 frames
  std::string yuv444;     // the same numbering in 4:4:4 (converted to I420 for the compositor)
  std::string tone;       // audio only
  std::string text;       // not media at all
  std::string oversized;  // declares 16000x16000 pictures
  bool ok = false;

 private:
  Clips() {
    dir = makeTempDir("kavlo-ffmpeg-backend");
    numbered = dir + "/numbered.mp4";
    yuv444 = dir + "/numbered444.mp4";
    tone = dir + "/tone.m4a";
    text = dir + "/notes.txt";
    oversized = dir + "/oversized.mkv";
    ClipFormat format;
    ClipFormat full = format;
    full.pixelFormat = "yuv444p";
    full.seconds = 1;
    ok = makeNumberedClip(numbered, format) && makeNumberedClip(yuv444, full) &&
         makeToneFile(tone) && makeOversizedClip(oversized);
    if (FILE* f = std::fopen(text.c_str(), "w")) {
      std::fputs("not a video\n", f);
      std::fclose(f);
    }
  }
};

// One player on the backend, with the test as its main thread.
class Backend {
 public:
  explicit Backend(FfmpegMediaOptions options = {})
      : loop(clock),
        factory(makeFfmpegMediaFactory(loop, clock, options)),
        player(factory->makePlayer()),
        source(player->videoFrameSource()) {}

  // Runs the loop (real time passes for the decoder) until done() or the real timeout.
  template <typename Done>
  bool waitUntil(Done done, double seconds = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      loop.runDueWork();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  PlaybackFigures figures() const { return playbackFigures(*player).value_or(PlaybackFigures{}); }
  bool waitForQueued(size_t frames) {
    return waitUntil([&] { return figures().queuedFrames >= frames; });
  }
  std::shared_ptr<PlayerItem> load(const std::string& path) {
    auto item = factory->makePlayerItem(path);
    player->replaceCurrentItem(item);
    return item;
  }
  // The frame the compositor would draw now.
  std::shared_ptr<const VideoFrame> shown() { return source->frameForDisplay(clock.nowSeconds()); }
  // Seeks and waits until the compositor gets the seek's first frame.
  std::shared_ptr<const VideoFrame> seekAndWait(double seconds) {
    const uint64_t before = lastSerial;
    player->seekToTime(seconds, 0, 0);
    std::shared_ptr<const VideoFrame> frame;
    waitUntil([&] {
      frame = shown();
      return frame != nullptr && frame->serial != before;
    });
    if (frame) lastSerial = frame->serial;
    return frame;
  }

  FakeHostClock clock;
  FakeRunLoop loop;
  std::unique_ptr<MediaFactory> factory;
  std::shared_ptr<Player> player;
  std::shared_ptr<VideoFrameSource> source;
  uint64_t lastSerial = 0;
};

int frameIndex(const VideoFrame& frame) {
  return static_cast<int>(std::lround(frame.ptsSeconds * 30));
}

class FfmpegBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Clips::get().ok) << "clips could not be made"; }
  const Clips& clips = Clips::get();
};

TEST_F(FfmpegBackendTest, ExactSeekLandsOnTheFirstFrameAtOrAfterTheTarget) {
  struct Case {
    double target;
    int frame;         // expected frame number
    double time = -1;  // expected current time when not the target
  };
  const Case cases[] = {
      {0.0, 0},        {1.0, 30},  // keyframes
      {1.5, 45},                   // mid-GOP: frames before it are decoded and dropped
      {1.51, 46},                  // between two frames: the next one
      {3.9, 117},      {0.3, 9},   // backwards again
      {9.0, 119, 4.0},             // beyond the end: the last frame, at the end of the item
  };
  Backend backend;
  backend.load(clips.numbered);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto frame = backend.seekAndWait(c.target);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frameIndex(*frame), c.frame);
    EXPECT_EQ(lumaToFrameNumber(centreLuma(*frame)), c.frame % 32);
    EXPECT_NEAR(backend.player->currentTime(), c.time >= 0 ? c.time : c.target, 1e-9);
    EXPECT_EQ(frame->format, VideoFrame::Format::kI420);
    EXPECT_EQ(frame->width, 320);
    EXPECT_EQ(frame->height, 240);
  }
  EXPECT_GT(backend.figures().droppedEarly, 0);
}

TEST_F(FfmpegBackendTest, ClockMapsHostTimeToItemTimeAndStopsWhenPaused) {
  Backend backend;
  // No item, no time. (Whether the worker has opened a new item's file by the next line is up to
  // the scheduler; an item whose media is not open yet is tested with its media held back.)
  EXPECT_TRUE(std::isnan(backend.player->currentTime()));
  backend.load(clips.numbered);
  ASSERT_NE(backend.seekAndWait(1.0), nullptr);
  backend.player->playImmediatelyAtRate(1.0);
  ASSERT_TRUE(backend.waitForQueued(10));
  backend.loop.runFor(0.25);
  EXPECT_NEAR(backend.player->currentTime(), 1.25, 1e-9);
  EXPECT_EQ(frameIndex(*backend.shown()), 37);  // 1.25 s lies within frame 37
  // The display time may lie ahead of now: the frame for that time.
  auto ahead = backend.source->frameForDisplay(backend.clock.nowSeconds() + 0.1);
  EXPECT_EQ(frameIndex(*ahead), 40);
  backend.player->pause();
  const double pausedAt = backend.player->currentTime();
  backend.loop.runFor(0.5);
  EXPECT_EQ(backend.player->currentTime(), pausedAt);
  EXPECT_EQ(backend.player->rate(), 0);
}

TEST_F(FfmpegBackendTest, ItemEndKeepsTheLastFrameAndTheTimeAtTheEnd) {
  Backend backend;
  backend.player->setActionAtItemEnd(ActionAtItemEnd::kNone);
  backend.load(clips.numbered);
  ASSERT_NE(backend.seekAndWait(3.8), nullptr);
  backend.player->playImmediatelyAtRate(1.0);
  for (int i = 0; i < 60; ++i) {
    backend.waitUntil([&] {
      const PlaybackFigures f = backend.figures();
      return f.queuedFrames > 0 || f.decodedToEnd;
    });
    backend.loop.runFor(kTick);
    backend.shown();
  }
  EXPECT_NEAR(backend.player->currentTime(), 4.0, 1e-6);  // end of the last frame
  EXPECT_EQ(backend.player->rate(), 1.0);
  EXPECT_EQ(frameIndex(*backend.shown()), 119);
}

TEST_F(FfmpegBackendTest, SeekBackToTheLoopStartShowsTheStartFrameAtTheNextRefresh) {
  Backend backend;
  backend.load(clips.numbered);
  const double start = 1.5;  // mid-GOP: decoding from the keyframe takes the longest
  ASSERT_NE(backend.seekAndWait(start), nullptr);
  backend.player->playImmediatelyAtRate(1.0);
  std::vector<int> sequence;
  auto tick = [&] {
    // Give the decoder real time to keep up, as a real refresh period would.
    backend.waitUntil([&] { return backend.figures().queuedFrames >= 4; }, 2);
    backend.loop.runFor(kTick);
    sequence.push_back(frameIndex(*backend.shown()));
  };
  for (int i = 0; i < 30; ++i) tick();
  for (int loop = 0; loop < 3; ++loop) {
    backend.player->seekToTime(start, 0, 0);
    // No waiting for the decoder: the very next refresh already shows the start frame.
    backend.loop.runFor(kTick);
    auto frame = backend.shown();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frameIndex(*frame), 45);
    EXPECT_EQ(lumaToFrameNumber(centreLuma(*frame)), 45 % 32);
    sequence.clear();
    for (int i = 0; i < 40; ++i) tick();
    // The loop head hands over to the decoder with every frame in order, none repeated or lost.
    for (size_t i = 0; i + 1 < sequence.size(); ++i) {
      EXPECT_LE(sequence[i + 1] - sequence[i], 1) << "at refresh " << i;
      EXPECT_GE(sequence[i + 1], sequence[i]);
    }
    EXPECT_GE(sequence.back(), 64);
  }
  EXPECT_EQ(backend.figures().headReuses, 3);
}

// A deck looping [start, end) the way the output's decks do: its periodic observer seeks back
// once the time reaches the end, and the player knows the segment.
TEST_F(FfmpegBackendTest, LoopSeamsShowTheStartFrameAtTheEndAndDecodeEachLapOnce) {
  struct Case {
    const char* name;
    double start;
    double end;
    int keyframeBefore;  // frame number of the keyframe at or before the start
    double keptEnd = 0;  // when set, an earlier item of the file looped to here first
  };
  const Case cases[] = {
      {"keyframe start, end on a keyframe", 1.0, 2.0, 30},
      {"mid-GOP start", 1.5, 2.5, 30},
      {"end between the observer's ticks", 1.5, 2.51, 30},
      {"segment shorter than the loop head", 1.0, 1.2, 30},
      {"a kept loop head longer than the segment", 1.0, 1.2, 30, 2.0},
  };
  constexpr int kLaps = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;
    if (c.keptEnd > 0) {
      backend.load(clips.numbered);
      backend.player->setLoopSegment(c.start, c.keptEnd);
      ASSERT_NE(backend.seekAndWait(c.start), nullptr);
      backend.player->playImmediatelyAtRate(1.0);
      ASSERT_TRUE(backend.waitForQueued(12));  // its head is complete, and kept when it goes
      backend.player->pause();
      backend.lastSerial = 0;
    }
    auto item = backend.load(clips.numbered);
    auto probe = backend.factory->makeVideoOutput();
    item->addOutput(probe);
    backend.player->setLoopSegment(c.start, c.end);
    const int startFrame = static_cast<int>(std::lround(c.start * 30));
    const int endFrame = static_cast<int>(std::ceil(c.end * 30 - 1e-6));  // first one past it
    std::vector<int64_t> decodedAtSeams;
    backend.player->addPeriodicTimeObserver(1.0 / 30, [&](double t) {
      if (!(t >= c.end - 0.002)) return;
      decodedAtSeams.push_back(backend.figures().decodedFrames);
      backend.player->seekToTime(c.start, 0, 0);
    });
    auto first = backend.seekAndWait(c.start);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(frameIndex(*first), startFrame);
    backend.player->playImmediatelyAtRate(1.0);
    int last = startFrame;
    int probedLast = -1;
    int startFramesAtTheEnd = 0;
    // Each lap is due within its own length of refreshes, and the decoder keeps up with every
    // refresh given real time for it. Pictures lost hold the clock: the test then fails here
    // with what it saw, rather than waiting for a seam that never comes.
    const int refreshesAllowed =
        static_cast<int>(std::ceil((kLaps + 1) * ((c.end - c.start) / kTick + 30)));
    int waitsInVain = 0;
    for (int refresh = 0; decodedAtSeams.size() < kLaps + 1; ++refresh) {
      auto progress = [&] {
        return ::testing::Message()
               << decodedAtSeams.size() << " of " << kLaps + 1 << " seams after " << refresh
               << " refreshes; time " << backend.player->currentTime() << ", "
               << backend.figures().queuedFrames << " pictures queued, "
               << backend.figures().lapReadies << " laps ready";
      };
      ASSERT_LT(refresh, refreshesAllowed) << "the seams do not come: " << progress();
      // Real time for the decoder, as a refresh period would give it, up to the segment's end.
      const bool ready = backend.waitUntil(
          [&] {
            // Near the seam: until the worker has decoded the next lap's run-up.
            if (backend.player->currentTime() + 2 * kTick >= c.end) {
              return backend.figures().lapReadies > static_cast<int64_t>(decodedAtSeams.size());
            }
            const int wanted = std::max(0, std::min(4, endFrame - 1 - last));
            return backend.figures().queuedFrames >= static_cast<size_t>(wanted);
          },
          2);
      waitsInVain = ready ? 0 : waitsInVain + 1;
      ASSERT_LT(waitsInVain, 3) << "the decoder made no progress for 6 s: " << progress();
      backend.loop.runFor(kTick);
      // The picture prepared now is shown a refresh later.
      const double displayed = backend.player->currentTime() + kTick;
      auto frame = backend.source->frameForDisplay(backend.clock.nowSeconds() + kTick);
      ASSERT_NE(frame, nullptr);
      const int index = frameIndex(*frame);
      ASSERT_LT(index, endFrame) << "a picture past the segment at " << displayed;
      if (displayed >= c.end) {
        EXPECT_EQ(index, startFrame) << "at " << displayed;
        EXPECT_EQ(lumaToFrameNumber(centreLuma(*frame)), startFrame % 32);
        ++startFramesAtTheEnd;
      } else if (index != startFrame) {
        EXPECT_TRUE(index == last || index == last + 1) << last << " then " << index;
      }
      last = index;
      // The frame probe, asked for the same display time, sees nothing past the end either.
      const double t = probe->itemTimeForHostTime(backend.clock.nowSeconds() + kTick);
      if (probe->hasNewFrameForItemTime(t)) {
        const int probed =
            static_cast<int>(std::lround(probe->copyFrameForItemTime(t).displayTime * 30));
        EXPECT_LT(probed, endFrame);
        if (probed < probedLast) {
          EXPECT_EQ(probed, startFrame);
        }
        probedLast = probed;
      }
    }
    EXPECT_GE(startFramesAtTheEnd, kLaps);
    // Every seam continued where the worker stood: it had decoded the run-up during the tail.
    EXPECT_TRUE(backend.waitUntil([&] { return backend.figures().lapContinues == kLaps + 1; }));
    const PlaybackFigures figures = backend.figures();
    EXPECT_EQ(figures.stalls, 0);
    EXPECT_EQ(figures.droppedLate, 0);
    EXPECT_EQ(figures.headReuses, kLaps + (c.keptEnd > 0 ? 2 : 1));
    // A lap decodes from the keyframe before the start to the end once, and the one frame past the
    // end that tells the lap is over: nothing past the end for the screen, no second run-up.
    const int64_t atMost = endFrame - c.keyframeBefore + 1;
    for (size_t i = 1; i < decodedAtSeams.size(); ++i) {
      const int64_t lap = decodedAtSeams[i] - decodedAtSeams[i - 1];
      EXPECT_LE(lap, atMost) << "lap " << i;
      EXPECT_GE(lap, endFrame - startFrame - 12) << "lap " << i;  // less the loop head at most
    }
  }
}

TEST_F(FfmpegBackendTest, ALaterItemOfTheSameFileStartsFromTheKeptLoopHead) {
  Backend backend;
  backend.load(clips.numbered);
  ASSERT_NE(backend.seekAndWait(1.5), nullptr);
  backend.player->playImmediatelyAtRate(1.0);
  ASSERT_TRUE(backend.waitForQueued(12));  // the head is complete
  backend.load(clips.numbered);
  backend.player->seekToTime(1.5, 0, 0);
  auto frame = backend.seekAndWait(1.5);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frameIndex(*frame), 45);
  EXPECT_EQ(backend.figures().headReuses, 2);  // both seeks of the new item
  EXPECT_EQ(backend.figures().droppedEarly, 0);
  // Another loop start of the same file is decoded afresh.
  auto other = backend.seekAndWait(2.5);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(frameIndex(*other), 75);
  EXPECT_GT(backend.figures().droppedEarly, 0);
}

TEST_F(FfmpegBackendTest, DecodedFramesAheadAreBounded) {
  struct Case {
    const char* name;
    QueueLimits limits;
    double forwardBuffer;
    size_t atMost;
  };
  QueueLimits byCount;
  byCount.maxFrames = 6;
  QueueLimits byBytes;
  byBytes.maxBytes = 3 * 320 * 240 * 3 / 2;  // about three pictures
  const Case cases[] = {
      {"count", byCount, 2.0, 6},
      {"memory", byBytes, 2.0, 4},
      {"forward buffer", QueueLimits{}, 0.2, 8},  // 0.2 s at 30 fps, plus the frame that ends it
      {"2 s at most", QueueLimits{}, 10.0, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FfmpegMediaOptions options;
    options.limits = c.limits;
    Backend backend(options);
    auto item = backend.load(clips.numbered);
    item->setPreferredForwardBufferDuration(c.forwardBuffer);
    ASSERT_NE(backend.seekAndWait(0), nullptr);
    // Paused: the worker decodes ahead until the queue is full, then waits.
    ASSERT_TRUE(backend.waitForQueued(c.atMost - 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(backend.figures().queuedFrames, c.atMost);
  }
}

TEST_F(FfmpegBackendTest, OtherPixelFormatsAreConvertedToI420) {
  Backend backend;
  backend.load(clips.yuv444);
  auto frame = backend.seekAndWait(0.2);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->format, VideoFrame::Format::kI420);
  EXPECT_EQ(frameIndex(*frame), 6);
  EXPECT_EQ(lumaToFrameNumber(centreLuma(*frame)), 6);
  EXPECT_GE(frame->pitches[1], 160);
}

TEST_F(FfmpegBackendTest, AssetLoadsCompleteOnTheMainLoopWithFfmpegsErrorText) {
  struct Case {
    std::string path;
    AssetLoadResult duration;
    AssetLoadResult tracks;
  };
  const Case cases[] = {
      {clips.numbered, {true, ""}, {true, ""}},
      {clips.dir + "/missing.mp4",
       {false, "No such file or directory"},
       {false, "No such file or directory"}},
      {clips.text,
       {false, "Invalid data found when processing input"},
       {false, "Invalid data found when processing input"}},
      {clips.tone, {true, ""}, {false, "Stream not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Backend backend;
    auto asset = backend.factory->makeAsset(c.path);
    EXPECT_EQ(asset->path(), c.path);
    std::optional<AssetLoadResult> duration;
    std::optional<AssetLoadResult> tracks;
    asset->loadValueAsynchronously(AssetProperty::kDuration,
                                   [&](const AssetLoadResult& r) { duration = r; });
    asset->loadValueAsynchronously(AssetProperty::kTracks,
                                   [&](const AssetLoadResult& r) { tracks = r; });
    EXPECT_FALSE(duration || tracks);  // never from inside the call
    ASSERT_TRUE(backend.waitUntil([&] { return duration && tracks; }));
    EXPECT_EQ(duration->succeeded, c.duration.succeeded);
    EXPECT_EQ(duration->failureDescription, c.duration.failureDescription);
    EXPECT_EQ(tracks->succeeded, c.tracks.succeeded);
    EXPECT_EQ(tracks->failureDescription, c.tracks.failureDescription);
    // A load asked for again answers the same, again through the loop.
    std::optional<AssetLoadResult> again;
    asset->loadValueAsynchronously(AssetProperty::kDuration,
                                   [&](const AssetLoadResult& r) { again = r; });
    EXPECT_FALSE(again);
    backend.loop.runDueWork();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->succeeded, c.duration.succeeded);
  }
}

TEST_F(FfmpegBackendTest, AnItemFromAPreparedAssetReusesTheOpenedDemuxer) {
  const std::string path = clips.dir + "/prepared.mp4";
  ASSERT_EQ(std::rename(clips.numbered.c_str(), path.c_str()), 0);
  Backend backend;
  auto asset = backend.factory->makeAsset(path);
  bool loaded = false;
  asset->loadValueAsynchronously(AssetProperty::kTracks,
                                 [&](const AssetLoadResult& r) { loaded = r.succeeded; });
  ASSERT_TRUE(backend.waitUntil([&] { return loaded; }));
  // The file is gone from its path: only the demuxer the asset opened can still play it.
  ASSERT_EQ(std::rename(path.c_str(), clips.numbered.c_str()), 0);
  backend.player->replaceCurrentItem(backend.factory->makePlayerItem(asset));
  auto frame = backend.seekAndWait(2.0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frameIndex(*frame), 60);
  // A second item from the same asset opens the path itself, which no longer exists.
  Backend other;
  other.player->replaceCurrentItem(backend.factory->makePlayerItem(asset));
  other.player->seekToTime(0, 0, 0);
  other.waitUntil([] { return false; }, 0.3);
  EXPECT_EQ(other.shown(), nullptr);
  EXPECT_TRUE(std::isnan(other.player->currentTime()));
}

// What a prepared asset has decoded ahead.
const PreparedFrames& decodedAhead(const std::shared_ptr<Asset>& asset) {
  return dynamic_cast<FfmpegAsset&>(*asset).startLoading()->frames();
}

// Prepares path, told about segment starts, and waits until both loads answered and a head is
// decoded for each start (the start of the file among them).
std::shared_ptr<Asset> prepare(Backend& backend, const std::string& path,
                               const std::vector<double>& starts) {
  auto asset = backend.factory->makeAsset(path);
  for (double start : starts) asset->decodeAheadAt(start);
  bool duration = false;
  bool tracks = false;
  asset->loadValueAsynchronously(AssetProperty::kDuration,
                                 [&](const AssetLoadResult& r) { duration = r.succeeded; });
  asset->loadValueAsynchronously(AssetProperty::kTracks,
                                 [&](const AssetLoadResult& r) { tracks = r.succeeded; });
  EXPECT_TRUE(backend.waitUntil([&] {
    if (!duration || !tracks || decodedAhead(asset).framesFor(0).empty()) return false;
    for (double start : starts) {
      if (decodedAhead(asset).framesFor(start).empty()) return false;
    }
    return true;
  }));
  return asset;
}

TEST_F(FfmpegBackendTest, APreparedClipShowsItsStartFrameAtTheFirstRefreshAfterTheStateCommand) {
  struct Case {
    double start;
    bool toldAhead;  // the start was named to the asset before (a layer naming the path)
    int frame;
  };
  const Case cases[] = {
      {0.0, false, 0},   // the start of the file is always decoded ahead
      {0.1, false, 3},   // a start within it too
      {1.5, true, 45},   // mid-GOP, decoded ahead once named
      {2.0, false, 60},  // on a keyframe, named or not
      {3.0, false, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Backend backend;
    auto asset = prepare(backend, clips.numbered,
                         c.toldAhead ? std::vector<double>{c.start} : std::vector<double>{});
    ASSERT_TRUE(backend.waitUntil([&] { return !decodedAhead(asset).framesFor(c.start).empty(); }));
    // The state command: a new item from the asset, the seek to the segment start, play. No
    // waiting for any worker: the next refresh already has the start frame.
    backend.player->replaceCurrentItem(backend.factory->makePlayerItem(asset));
    backend.player->seekToTime(c.start, 0, 0);
    backend.player->playImmediatelyAtRate(1.0);
    backend.loop.runFor(kTick / 2);
    auto frame = backend.shown();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frameIndex(*frame), c.frame);
    EXPECT_EQ(lumaToFrameNumber(centreLuma(*frame)), c.frame % 32);
    // The worker takes over after the pictures decoded ahead: every frame in turn.
    int last = c.frame;
    for (int i = 0; i < 40; ++i) {
      backend.waitUntil([&] { return backend.figures().queuedFrames >= 2; }, 2);
      backend.loop.runFor(kTick);
      const int shown = frameIndex(*backend.shown());
      EXPECT_GE(shown, last);
      EXPECT_LE(shown - last, 1) << "at refresh " << i;
      last = shown;
    }
    EXPECT_GE(last, c.frame + 18);
  }
}

TEST_F(FfmpegBackendTest, AMidGopStartNotDecodedAheadShowsNothingBeforeItsStartFrame) {
  Backend backend;
  auto asset = prepare(backend, clips.numbered, {});
  backend.player->replaceCurrentItem(backend.factory->makePlayerItem(asset));
  backend.player->seekToTime(2.5, 0, 0);  // 15 frames after the keyframe at 2.0
  backend.player->playImmediatelyAtRate(1.0);
  std::vector<int> shown;
  backend.waitUntil([&] {
    backend.loop.runFor(kTick);
    if (auto frame = backend.shown()) shown.push_back(frameIndex(*frame));
    return shown.size() >= 5;
  });
  ASSERT_GE(shown.size(), 5u);
  EXPECT_EQ(shown.front(), 75);  // until then the layer shows its background
  for (int index : shown) EXPECT_GE(index, 75);
}

TEST_F(FfmpegBackendTest, WhatIsDecodedAheadStaysWithinItsBoundAndIsDiscardedAtOnce) {
  FfmpegMediaOptions options;
  options.prepared.framesPerHead = 3;
  options.prepared.namedHeads = 2;
  options.prepared.framesPerKeyframeHead = 2;
  options.prepared.keyframeHeads = 2;
  Backend backend(options);
  auto asset = prepare(backend, clips.numbered, {1.5});
  const PreparedFrames& ahead = decodedAhead(asset);
  // The keyframes at 1 s and 2 s (the clip has one a second) come after the start named.
  ASSERT_TRUE(backend.waitUntil([&] { return ahead.heads() == 4; }));
  backend.waitUntil([] { return false; }, 0.2);
  EXPECT_EQ(ahead.heads(), 4u);
  ASSERT_EQ(ahead.framesFor(0).size(), 3u);
  EXPECT_EQ(frameIndex(*ahead.framesFor(0).front().frame), 0);
  EXPECT_EQ(ahead.framesFor(1.5).size(), 3u);
  EXPECT_EQ(ahead.framesFor(1.0).size(), 2u);
  EXPECT_EQ(frameIndex(*ahead.framesFor(2.0).front().frame), 60);
  EXPECT_TRUE(ahead.framesFor(3.0).empty());
  EXPECT_EQ(ahead.bytes(), 10 * ahead.framesFor(0).front().bytes);
  // Once the first item has shown its start, the keyframe heads go; the named ones stay.
  backend.player->replaceCurrentItem(backend.factory->makePlayerItem(asset));
  backend.player->seekToTime(2.0, 0, 0);
  ASSERT_NE(backend.shown(), nullptr);
  EXPECT_EQ(frameIndex(*backend.shown()), 60);
  EXPECT_EQ(ahead.heads(), 2u);
  EXPECT_EQ(ahead.framesFor(1.5).size(), 3u);
  // A discard frees the pictures nobody else holds at once.
  const std::weak_ptr<const void> picture = ahead.framesFor(1.5).front().frame->storage;
  asset->discardDecodedAhead();
  EXPECT_TRUE(picture.expired());
  EXPECT_EQ(ahead.bytes(), 0u);
  // An item made from it afterwards opens the file itself and decodes from the keyframe.
  backend.player->replaceCurrentItem(backend.factory->makePlayerItem(asset));
  auto frame = backend.seekAndWait(1.5);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frameIndex(*frame), 45);
  EXPECT_GT(backend.figures().droppedEarly, 0);
}

TEST_F(FfmpegBackendTest, AClipPlayedBeforeFromASegmentStartHasItReadyWhenPreparedAgain) {
  for (size_t keptLoopHeads : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(keptLoopHeads);
    FfmpegMediaOptions options;
    options.keptLoopHeads = keptLoopHeads;
    Backend backend(options);
    backend.load(clips.numbered);
    ASSERT_NE(backend.seekAndWait(1.5), nullptr);
    backend.player->playImmediatelyAtRate(1.0);
    ASSERT_TRUE(backend.waitForQueued(12));
    backend.player->replaceCurrentItem(nullptr);
    // Prepared again with nobody naming the start: the start played from last is decoded ahead
    // (or taken from the kept loop head).
    auto asset = prepare(backend, clips.numbered, {});
    ASSERT_TRUE(backend.waitUntil([&] { return !decodedAhead(asset).framesFor(1.5).empty(); }));
    backend.player->replaceCurrentItem(backend.factory->makePlayerItem(asset));
    backend.player->seekToTime(1.5, 0, 0);
    ASSERT_NE(backend.shown(), nullptr);
    EXPECT_EQ(frameIndex(*backend.shown()), 45);
  }
}

TEST_F(FfmpegBackendTest, AnItemThatCannotBeOpenedNeverPlays) {
  const std::string nulPath = clips.numbered + "\0.txt"s;
  for (const std::string& path : {clips.dir + "/missing.mp4", nulPath, clips.oversized}) {
    SCOPED_TRACE(::testing::PrintToString(path));
    Backend backend;
    auto item = backend.load(path);
    backend.player->seekToTime(1.0, 0, 0);
    backend.player->playImmediatelyAtRate(1.0);
    // The player says it does not play once the worker found the file unplayable.
    EXPECT_TRUE(backend.waitUntil([&] { return backend.player->rate() == 0; }));
    backend.loop.runFor(1.0);
    EXPECT_EQ(backend.shown(), nullptr);
    EXPECT_TRUE(std::isnan(backend.player->currentTime()));
    EXPECT_EQ(backend.player->rate(), 0.0);
    // The rate asked for applies again to an item that plays.
    backend.load(clips.numbered);
    EXPECT_EQ(backend.player->rate(), 1.0);
    EXPECT_TRUE(backend.waitUntil([&] { return backend.shown() != nullptr; }));
    EXPECT_EQ(backend.player->rate(), 1.0);
  }
}

// Threads of this process now (the backend's workers among them).
size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST_F(FfmpegBackendTest, PathsThatAreNotLocalRegularFilesAreRefusedAtOnce) {
  const std::string fifo = clips.dir + "/fifo.mp4";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A local server that must never see a connection.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::string notRegular = ", not a regular media file.";
  const std::string missing = "No such file or directory";
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "The path names a FIFO" + notRegular},
      {clips.dir, "The path names a directory" + notRegular},
      {"/dev/zero", "The path names a character device" + notRegular},
      {"/dev/urandom", "The path names a character device" + notRegular},
      {clips.numbered + "\0.txt"s, kNulInPathMessage},
      {clips.oversized, frameTooLargeMessage(16000, 16000)},
      // Addresses are relative file names, which do not exist here.
      {"pipe:0", missing},
      {"http://" + server + "/clip.mp4", missing},
      {"tcp://" + server, missing},
      {"file:" + clips.numbered, missing},
      {"concat:" + clips.numbered + "|" + clips.numbered, missing},
      {"subfile:,,start,0,end,0,:" + clips.numbered, missing},
  };
  const size_t threadsBefore = threadCount();
  for (const auto& [path, failure] : cases) {
    SCOPED_TRACE(::testing::PrintToString(path));
    Backend backend;
    auto asset = backend.factory->makeAsset(path);
    std::optional<AssetLoadResult> tracks;
    asset->loadValueAsynchronously(AssetProperty::kTracks,
                                   [&](const AssetLoadResult& r) { tracks = r; });
    ASSERT_TRUE(backend.waitUntil([&] { return tracks.has_value(); }, 5));
    EXPECT_FALSE(tracks->succeeded);
    EXPECT_EQ(tracks->failureDescription, failure);
    // Playing it fails the same way, without a worker left behind.
    backend.load(path);
    backend.player->playImmediatelyAtRate(1.0);
    EXPECT_TRUE(backend.waitUntil([&] { return backend.player->rate() == 0; }, 5));
  }
  EXPECT_TRUE(Backend().waitUntil([&] { return threadCount() <= threadsBefore; }, 5))
      << threadCount() << " threads, " << threadsBefore << " before";
  EXPECT_EQ(accept(listener, nullptr, nullptr), -1) << "a connection was attempted";
  close(listener);
}

TEST_F(FfmpegBackendTest, ARelativePathIsAFileOfTheWorkingDirectoryColonsIncluded) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(clips.dir);
  std::filesystem::copy_file(clips.numbered, "a:b.mp4",
                             std::filesystem::copy_options::overwrite_existing);
  Backend backend;
  auto asset = backend.factory->makeAsset("a:b.mp4");
  std::optional<AssetLoadResult> tracks;
  asset->loadValueAsynchronously(AssetProperty::kTracks,
                                 [&](const AssetLoadResult& r) { tracks = r; });
  const bool answered = backend.waitUntil([&] { return tracks.has_value(); });
  backend.player->replaceCurrentItem(backend.factory->makePlayerItem("a:b.mp4"));
  auto frame = backend.seekAndWait(1.0);
  std::filesystem::current_path(before);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(tracks->succeeded) << tracks->failureDescription;
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frameIndex(*frame), 30);
}

TEST_F(FfmpegBackendTest, AccessLogCountsFramesThatWereDueButNeverShown) {
  Backend backend;
  auto item = backend.load(clips.numbered);
  ASSERT_EQ(item->accessLogEvents().size(), 1u);
  EXPECT_LT(item->accessLogEvents().back().numberOfDroppedVideoFrames, 0);  // nothing shown yet
  ASSERT_NE(backend.seekAndWait(0), nullptr);
  backend.player->playImmediatelyAtRate(1.0);
  // Every refresh shown at 60 Hz: nothing is dropped.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(backend.waitForQueued(4));
    backend.loop.runFor(kTick);
    backend.shown();
  }
  EXPECT_EQ(item->accessLogEvents().back().numberOfDroppedVideoFrames, 0);
  // The compositor misses a stretch of 0.5 s: the 14 frames in between were due and never shown.
  ASSERT_TRUE(backend.waitForQueued(20));
  const int before = frameIndex(*backend.shown());
  backend.loop.runFor(0.5);
  const int after = frameIndex(*backend.shown());
  EXPECT_EQ(after - before, 15);
  EXPECT_EQ(item->accessLogEvents().back().numberOfDroppedVideoFrames, 14);
  // A new item gets its own log, counting from its own first frame.
  auto next = backend.load(clips.numbered);
  EXPECT_EQ(next->accessLogEvents().size(), 1u);
  EXPECT_LT(next->accessLogEvents().back().numberOfDroppedVideoFrames, 0);
  EXPECT_EQ(item->accessLogEvents().back().numberOfDroppedVideoFrames, 14);
}

TEST_F(FfmpegBackendTest, AFrameDueAndNotDecodedPostsAStallAndHoldsTheClock) {
  FfmpegMediaOptions options;
  options.limits.maxFrames = 3;
  Backend backend(options);
  auto item = backend.load(clips.numbered);
  int stalls = 0;
  int removedStalls = 0;
  item->addPlaybackStalledObserver([&] { ++stalls; });
  const ObserverToken removed = item->addPlaybackStalledObserver([&] { ++removedStalls; });
  ASSERT_NE(backend.seekAndWait(0), nullptr);
  backend.player->playImmediatelyAtRate(1.0);
  ASSERT_TRUE(backend.waitForQueued(3));
  // One second passes in one step: three frames ahead cannot cover it.
  backend.loop.runFor(1.0);
  backend.shown();
  item->removePlaybackStalledObserver(removed);
  EXPECT_EQ(stalls, 0);  // posted, not called from inside the call
  backend.loop.runDueWork();
  EXPECT_EQ(stalls, 1);
  EXPECT_EQ(removedStalls, 0);
  EXPECT_GE(backend.figures().stalls, 1);
  // The clock stood still where the stall was noticed; playback goes on once frames come in.
  EXPECT_NEAR(backend.player->currentTime(), 1.0, 1e-9);
  ASSERT_TRUE(backend.waitUntil([&] {
    backend.loop.runFor(kTick);
    backend.shown();
    return backend.player->currentTime() > 1.2;
  }));
}

TEST_F(FfmpegBackendTest, PeriodicObserverFollowsTheItemTimeWhilePlaying) {
  Backend backend;
  backend.load(clips.numbered);
  ASSERT_NE(backend.seekAndWait(0.01), nullptr);
  std::vector<double> times;
  const ObserverToken token =
      backend.player->addPeriodicTimeObserver(1.0 / 30, [&](double t) { times.push_back(t); });
  EXPECT_NE(token, kNoObserver);
  backend.loop.runFor(0.5);
  EXPECT_TRUE(times.empty());  // paused
  backend.player->playImmediatelyAtRate(1.0);
  for (int i = 0; i < 30; ++i) {
    backend.waitForQueued(2);
    backend.loop.runFor(kTick);
    backend.shown();
  }
  ASSERT_GE(times.size(), 14u);
  for (double t : times) {
    // On the 1/30 s grid of the item's timeline, just past it.
    const double periods = t * 30;
    EXPECT_NEAR(periods, std::round(periods), 0.03) << t;
  }
  backend.player->removeTimeObserver(token);
  const size_t count = times.size();
  backend.loop.runFor(0.5);
  EXPECT_EQ(times.size(), count);
}

TEST_F(FfmpegBackendTest, FrameProbeHandsOverEachDueFrameOnce) {
  Backend backend;
  auto item = backend.load(clips.numbered);
  auto probe = backend.factory->makeVideoOutput();
  EXPECT_TRUE(std::isnan(probe->itemTimeForHostTime(backend.clock.nowSeconds())));
  item->addOutput(probe);
  ASSERT_NE(backend.seekAndWait(0), nullptr);
  backend.player->playImmediatelyAtRate(1.0);
  int handed = 0;
  double lastTime = -1;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(backend.waitForQueued(4));
    backend.loop.runFor(kTick);
    const double t = probe->itemTimeForHostTime(backend.clock.nowSeconds());
    EXPECT_NEAR(t, backend.player->currentTime(), 1e-9);
    if (probe->hasNewFrameForItemTime(t)) {
      ProbedFrame probed = probe->copyFrameForItemTime(t);
      ASSERT_NE(probed.frame, nullptr);
      EXPECT_NEAR(probed.displayTime, lastTime < 0 ? probed.displayTime : lastTime + 1.0 / 30,
                  1e-3);
      EXPECT_LE(probed.displayTime, t + 1e-6);
      EXPECT_FALSE(probe->hasNewFrameForItemTime(t));
      lastTime = probed.displayTime;
      ++handed;
    }
    backend.shown();  // the compositor still gets every frame
  }
  EXPECT_NEAR(handed, 30, 1);
  EXPECT_EQ(item->accessLogEvents().back().numberOfDroppedVideoFrames, 0);
  item->removeOutput(probe);
  EXPECT_TRUE(std::isnan(probe->itemTimeForHostTime(backend.clock.nowSeconds())));
  EXPECT_FALSE(probe->hasNewFrameForItemTime(backend.player->currentTime()));
}

TEST_F(FfmpegBackendTest, ReplacingTheItemDropsItsFramesAndReleasingShowsNothing) {
  Backend backend;
  backend.load(clips.numbered);
  ASSERT_NE(backend.seekAndWait(2.0), nullptr);
  backend.player->playImmediatelyAtRate(1.0);
  backend.load(clips.yuv444);
  EXPECT_EQ(backend.player->rate(), 1.0);  // the rate is kept
  EXPECT_EQ(backend.shown(), nullptr);     // the new item's time starts at 0, nothing decoded yet
  ASSERT_TRUE(backend.waitUntil([&] { return backend.shown() != nullptr; }));
  EXPECT_LT(backend.shown()->ptsSeconds, 0.5);
  backend.player->replaceCurrentItem(nullptr);
  EXPECT_EQ(backend.player->currentItem(), nullptr);
  EXPECT_EQ(backend.shown(), nullptr);
  EXPECT_TRUE(std::isnan(backend.player->currentTime()));
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
