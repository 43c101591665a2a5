// A prepared clip's first showing, on fakes and a virtual clock: pictures decoded ahead (made up
// here, no FFmpeg) are handed to a playback session whose decode worker never gets any media, so
// whatever the refreshes show was decoded before the state command, and nothing is decoded on the
// main thread. Also the bound of what an asset keeps decoded ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "output/platform/ffmpeg/playback_session.h"
#include "output/platform/ffmpeg/prepared_frames.h"
#include "output/platform/ffmpeg/segment_starts.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output::ffmpeg {
namespace {

using kavlo::output::testing::FakeHostClock;

constexpr double kFrame = 1.0 / 30;
constexpr double kRefresh = 1.0 / 60;
constexpr size_t kPictureBytes = 1000;

// Pictures from frame number first on, contiguous, each with its own storage.
std::vector<DecodedFrame> pictures(int first, int count, size_t bytes = kPictureBytes,
                                   double frame = kFrame) {
  std::vector<DecodedFrame> frames;
  for (int i = first; i < first + count; ++i) {
    auto picture = std::make_shared<VideoFrame>();
    picture->ptsSeconds = i * frame;
    picture->storage = std::make_shared<int>(i);
    frames.push_back({picture, i * frame, frame, bytes});
  }
  return frames;
}

int frameNumber(const VideoFrame& frame) {
  return static_cast<int>(std::lround(frame.ptsSeconds / kFrame));
}

// A decode worker's source that never comes: the worker waits until the session ends. Records
// the threads that asked for it.
struct WithheldMedia {
  std::mutex mutex;
  std::vector<std::thread::id> askedOn;
  SourceProvider provider() {
    return [this](const std::function<bool()>& stop) -> OpenResult {
      {
        std::lock_guard lock(mutex);
        askedOn.push_back(std::this_thread::get_id());
      }
      while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return kavlo::makeError("stopped", -1);
    };
  }
};

// Two heads decoded ahead: the start of the file (frames 0-7) and a segment start mid-way
// between keyframes (1.5 s: frames 45-52).
PreparedLimits eightPerHead() {
  PreparedLimits limits;
  limits.framesPerHead = 8;
  limits.secondsPerHead = 0.3;
  return limits;
}

void prepareClip(PreparedFrames& prepared) {
  prepared.put(0, HeadKind::kNamed, pictures(0, 8));
  prepared.put(1.5, HeadKind::kNamed, pictures(45, 8));
}

class PreparedShowingTest : public ::testing::Test {
 protected:
  // A session for a prepared item, as a state command makes it: open ahead, seeking to start
  // with what was decoded ahead for it, playing.
  std::unique_ptr<PlaybackSession> showPrepared(const PreparedFrames& prepared, double start) {
    auto session = std::make_unique<PlaybackSession>(threads, media.provider(), QueueLimits{},
                                                     DecoderSettings{}, serials, nullptr, "clip",
                                                     1.0, clock.nowSeconds(), /*openedAhead=*/true);
    session->offerHead(start, prepared.framesFor(start));
    session->seek(start, clock.nowSeconds());
    return session;
  }
  // The frame the compositor takes at the next refresh, which shows it one refresh later. The
  // state command came half-way between two refreshes.
  std::shared_ptr<const VideoFrame> refresh(PlaybackSession& session) {
    clock.advance(refreshes++ == 0 ? kRefresh / 2 : kRefresh);
    session.refresh(clock.nowSeconds());
    return session.takeFrameForDisplay(clock.nowSeconds() + kRefresh);
  }

  FakeHostClock clock;
  int refreshes = 0;
  WithheldMedia media;
  std::shared_ptr<std::atomic<uint64_t>> serials = std::make_shared<std::atomic<uint64_t>>(0);
  WorkerThreads threads;
};

TEST_F(PreparedShowingTest,
       TheStartPictureShowsAtTheFirstRefreshWithNothingDecodedAfterTheCommand) {
  PreparedFrames prepared(eightPerHead());
  prepareClip(prepared);
  const std::vector<DecodedFrame> ahead = prepared.framesFor(1.5);
  auto session = showPrepared(prepared, 1.5);
  std::vector<int> shown;
  for (int i = 0; i < 12; ++i) {
    auto frame = refresh(*session);
    ASSERT_NE(frame, nullptr) << "refresh " << i + 1;
    shown.push_back(frameNumber(*frame));
    // The very pictures decoded ahead (the worker has no media to decode anything from).
    EXPECT_EQ(frame->storage, ahead[static_cast<size_t>(shown.back() - 45)].frame->storage);
  }
  // From the start picture on, every picture in turn at 60 Hz, each for two refreshes: the clock
  // starts when the start picture first shows.
  EXPECT_EQ(shown, (std::vector<int>{45, 45, 46, 46, 47, 47, 48, 48, 49, 49, 50, 50}));
  EXPECT_NEAR(session->itemTimeForHost(clock.nowSeconds() + kRefresh), 1.5 + 11 * kRefresh, 1e-9);
  // The only one to ask for media was the worker, off the main thread.
  std::lock_guard lock(media.mutex);
  for (std::thread::id id : media.askedOn) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(PreparedShowingTest, A60FpsClipCutToJustAfterARefreshShowsEveryPictureFromItsStart) {
  constexpr double k60 = 1.0 / 60;
  PreparedFrames prepared(eightPerHead());
  prepared.put(1.5, HeadKind::kNamed, pictures(90, 8, kPictureBytes, k60));
  // The state command comes 1 ms after a refresh; the next one is almost a whole refresh away
  // and shows its picture one refresh later still, more than a picture's time after the command.
  clock.advance(0.001);
  auto session = showPrepared(prepared, 1.5);
  std::vector<int> shown;
  for (int i = 0; i < 6; ++i) {
    clock.advance(i == 0 ? kRefresh - 0.001 : kRefresh);
    session->refresh(clock.nowSeconds());
    auto frame = session->takeFrameForDisplay(clock.nowSeconds() + kRefresh);
    ASSERT_NE(frame, nullptr);
    shown.push_back(static_cast<int>(std::lround(frame->ptsSeconds / k60)));
  }
  EXPECT_EQ(shown, (std::vector<int>{90, 91, 92, 93, 94, 95}));
  EXPECT_EQ(session->droppedVideoFrames(), 0);
  // The start's time is the time its picture first shows.
  EXPECT_NEAR(session->itemTimeForHost(clock.nowSeconds() + kRefresh), 1.5 + 5 * k60, 1e-9);
}

TEST_F(PreparedShowingTest, WithNoRefreshTakingPicturesTheClockStillRunsAfterASeek) {
  PreparedFrames prepared(eightPerHead());
  prepareClip(prepared);
  auto session = showPrepared(prepared, 1.5);
  for (int i = 0; i < 12; ++i) {
    clock.advance(kRefresh);
    session->refresh(clock.nowSeconds());
  }
  // Held for at most the wait for a first take, then running.
  EXPECT_GT(session->itemTimeForHost(clock.nowSeconds()), 1.5 + 0.05);
  EXPECT_LE(session->itemTimeForHost(clock.nowSeconds()), 1.5 + 12 * kRefresh + 1e-9);
}

// An item made from a path (not from a prepared asset) whose media has not opened yet: its time
// is unknown however long it is refreshed, seeked and played, and nothing is shown.
TEST_F(PreparedShowingTest, UntilTheMediaIsOpenTheItemTimeIsUnknown) {
  PlaybackSession session(threads, media.provider(), QueueLimits{}, DecoderSettings{}, serials,
                          nullptr, "clip", 1.0, clock.nowSeconds());
  session.seek(1.5, clock.nowSeconds());
  for (int i = 0; i < 12; ++i) {
    clock.advance(kRefresh);
    session.refresh(clock.nowSeconds());
    EXPECT_EQ(session.takeFrameForDisplay(clock.nowSeconds() + kRefresh), nullptr);
    EXPECT_TRUE(std::isnan(session.itemTimeForHost(clock.nowSeconds()))) << "refresh " << i + 1;
  }
  EXPECT_FALSE(session.isOpen());
}

TEST_F(PreparedShowingTest, ATargetNoHeadServesShowsNothingRatherThanAnEarlierPicture) {
  struct Case {
    double start;
    int firstShown;  // -1: nothing decoded ahead serves it
  };
  const Case cases[] = {
      {0.0, 0},   {0.1, 3},   // inside the head at the start of the file: from frame 3
      {1.55, 47}, {1.7, 51},  // inside the segment's head: the first picture at or after
      {1.0, -1},              // mid-GOP, nothing decoded there: the worker must run up
      {1.49, -1},             // just before a head: its pictures would come late
      {0.25, -1}, {9.0, -1},  // past a head's last picture, past the end
  };
  PreparedFrames prepared(eightPerHead());
  prepareClip(prepared);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    refreshes = 0;
    auto session = showPrepared(prepared, c.start);
    for (int i = 0; i < 30; ++i) {
      auto frame = refresh(*session);
      if (c.firstShown < 0) {
        // The layer shows its background; the clock waits at the start for the first picture.
        EXPECT_EQ(frame, nullptr) << "refresh " << i + 1;
        EXPECT_NEAR(session->itemTimeForHost(clock.nowSeconds()), c.start, 1e-9);
        continue;
      }
      ASSERT_NE(frame, nullptr);
      EXPECT_GE(frame->ptsSeconds, c.start - 1e-6);
      if (i == 0) {
        EXPECT_EQ(frameNumber(*frame), c.firstShown);
      }
    }
  }
}

TEST(PreparedFramesTest, KeepsWithinItsBoundAndReleasesEverythingAtOnce) {
  PreparedLimits limits;
  limits.framesPerHead = 4;
  limits.secondsPerHead = 0.09;  // three frames at 30 fps
  limits.namedHeads = 2;
  limits.framesPerKeyframeHead = 2;
  limits.keyframeHeads = 2;
  limits.maxBytes = 8 * kPictureBytes;
  PreparedFrames prepared(limits);
  auto heldAt = [&](double target) { return prepared.framesFor(target).size(); };

  prepared.put(0, HeadKind::kNamed, pictures(0, 10));
  EXPECT_EQ(heldAt(0), 3u);                                         // cut by the time span
  EXPECT_EQ(prepared.boundFor(0.05, HeadKind::kNamed).frames, 0u);  // served by that head
  prepared.put(2, HeadKind::kKeyframe, pictures(60, 10));
  prepared.put(4, HeadKind::kKeyframe, pictures(120, 10));
  prepared.put(6, HeadKind::kKeyframe, pictures(180, 10));  // one keyframe head too many
  EXPECT_EQ(heldAt(2), 2u);
  EXPECT_EQ(heldAt(4), 2u);
  EXPECT_EQ(heldAt(6), 0u);
  EXPECT_EQ(prepared.bytes(), 7 * kPictureBytes);
  // A named head pushes keyframe heads out, the newest first, to fit.
  prepared.put(1.5, HeadKind::kNamed, pictures(45, 10));
  EXPECT_EQ(heldAt(1.5), 3u);
  EXPECT_EQ(heldAt(4), 0u);
  EXPECT_EQ(heldAt(2), 2u);
  EXPECT_EQ(prepared.bytes(), 8 * kPictureBytes);
  // A named head beyond their number replaces the oldest one after the start of the file.
  prepared.put(3.2, HeadKind::kNamed, pictures(96, 10));
  EXPECT_EQ(heldAt(1.5), 0u);
  EXPECT_EQ(heldAt(3.2), 3u);
  EXPECT_EQ(heldAt(0), 3u);
  EXPECT_LE(prepared.bytes(), limits.maxBytes);

  const std::weak_ptr<const void> held = prepared.framesFor(0).front().frame->storage;
  prepared.release();
  EXPECT_TRUE(held.expired());  // nobody else held them: freed now
  EXPECT_EQ(prepared.bytes(), 0u);
  EXPECT_EQ(heldAt(3.2), 0u);
  prepared.put(0, HeadKind::kNamed, pictures(0, 2));  // a release is final
  EXPECT_EQ(prepared.heads(), 0u);
  EXPECT_EQ(prepared.boundFor(0, HeadKind::kNamed).frames, 0u);
}

TEST(SegmentStartsTest, RemembersTheNewestStartsOfTheFilesUsedLast) {
  SegmentStarts starts(2, 2);
  starts.note("a", 1.5);
  starts.note("a", 3.0);
  starts.note("a", 1.5);  // again: the newest, not twice
  starts.note("a", 0.0);  // the start of the file is always decoded ahead
  starts.note("", 2.0);   // no file
  EXPECT_EQ(starts.startsOf("a"), (std::vector<double>{1.5, 3.0}));
  starts.note("a", 4.0);  // a third start pushes the oldest out
  EXPECT_EQ(starts.startsOf("a"), (std::vector<double>{4.0, 1.5}));
  starts.note("b", 1.0);
  starts.note("a", 4.0);
  starts.note("c", 1.0);  // a third file: the one used longest ago (b) is forgotten
  EXPECT_TRUE(starts.startsOf("b").empty());
  EXPECT_EQ(starts.startsOf("a"), (std::vector<double>{4.0, 1.5}));
  EXPECT_EQ(starts.startsOf("c"), std::vector<double>{1.0});
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
