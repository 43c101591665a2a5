// The players' media clock: host time to item time at a rate, holds, jumps and the item's end.
#include <gtest/gtest.h>

#include "output/platform/ffmpeg/media_clock.h"

namespace kavlo::output::ffmpeg {
namespace {

TEST(MediaClockTest, RunsAtItsRateFromTheAnchorAndIsContinuousAcrossRateChanges) {
  MediaClock clock;
  clock.jumpTo(2.0, 100.0);
  EXPECT_EQ(clock.itemTime(105.0), 2.0);  // rate 0
  clock.setRate(1.0, 101.0);
  EXPECT_DOUBLE_EQ(clock.itemTime(101.5), 2.5);
  EXPECT_EQ(clock.itemTime(100.0), 2.0);  // before the anchor: never behind it
  clock.setRate(0.0, 102.0);
  EXPECT_DOUBLE_EQ(clock.itemTime(110.0), 3.0);
  clock.setRate(1.0, 110.0);
  EXPECT_DOUBLE_EQ(clock.itemTime(111.0), 4.0);
}

TEST(MediaClockTest, AHoldStopsItemTimeUntilReleasedAndItThenRunsFromTheRelease) {
  MediaClock clock;
  clock.jumpTo(0.0, 10.0);
  clock.setRate(1.0, 10.0);
  clock.hold(10.5);
  EXPECT_DOUBLE_EQ(clock.itemTime(12.0), 0.5);
  clock.hold(11.0);  // holding again changes nothing
  EXPECT_DOUBLE_EQ(clock.itemTime(12.0), 0.5);
  clock.release(13.0);
  EXPECT_DOUBLE_EQ(clock.itemTime(13.25), 0.75);
  EXPECT_FALSE(clock.held());
}

TEST(MediaClockTest, ItemTimeStopsAtTheEndUntilTheNextJump) {
  MediaClock clock;
  clock.jumpTo(9.5, 0.0);
  clock.setRate(1.0, 0.0);
  clock.setEnd(10.0);
  EXPECT_DOUBLE_EQ(clock.itemTime(3.0), 10.0);
  clock.jumpTo(1.0, 3.0);
  EXPECT_DOUBLE_EQ(clock.itemTime(13.0), 11.0);
}

}  // namespace
}  // namespace kavlo::output::ffmpeg
