// Pictures that wait a refresh to be drawn with the next change: the window's draw loop run on a
// virtual 60 Hz clock over real layers, checking what would be on screen at every refresh. No
// frame may go unshown or show more than one refresh late, and an opacity on screen lags by at
// most one refresh; with that, the pictures drawn while decks crossfade come down to one per
// video frame.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "output/platform/sdl/draw_plan.h"
#include "output/platform/sdl/refresh_sharing.h"
#include "output/platform/sdl/sdl_layer.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output::sdl {
namespace {

using kavlo::output::testing::FakeHostClock;

constexpr double kPeriod = 1.0 / 60;

// Frames at a steady rate from a start time (fps 0: one still frame); loopAfter frames, it starts
// over from the first (a loop seam: the timestamps step back).
class TimedSource : public VideoFrameSource {
 public:
  TimedSource(double fps, double start, int loopAfter = 0)
      : fps_(fps), start_(start), loopAfter_(loopAfter) {}
  std::shared_ptr<const VideoFrame> frameForDisplay(double t) override {
    const long index = fps_ > 0 ? static_cast<long>(std::floor((t - start_) * fps_ + 1e-9)) : 0;
    if (index < 0) return nullptr;
    auto& frame = frames_[index];
    if (!frame) {
      auto made = std::make_shared<VideoFrame>();
      made->width = 64;
      made->height = 36;
      made->serial = static_cast<uint64_t>(index + 1);
      const long inLoop = loopAfter_ > 0 ? index % loopAfter_ : index;
      made->ptsSeconds = fps_ > 0 ? inLoop / fps_ : 0;
      frame = made;
    }
    return frame;
  }
  // The frame due at t, by its serial.
  uint64_t dueAt(double t) const {
    return fps_ > 0 ? static_cast<uint64_t>(std::floor((t - start_) * fps_ + 1e-9)) + 1 : 1;
  }

 private:
  double fps_, start_;
  int loopAfter_;
  std::map<long, std::shared_ptr<const VideoFrame>> frames_;
};

struct Deck {
  double fps = 30;
  double start = 0;  // host time of its first frame
  int loopAfter = 0;
};

struct WindowRun {
  int pictures = 0;
  int held = 0;
  std::string fault;  // the first thing seen wrong on screen, empty when none
};

// Runs the window's loop for seconds over a root layer holding one video layer per deck (the last
// one at half opacity, or fading from 0.2 to 0.8 over the whole run when fade is set). Ticks are
// every refresh unless missedTick names one that does not run.
WindowRun runWindow(const std::vector<Deck>& decks, bool fade, double seconds,
                    int missedTick = -1) {
  FakeHostClock clock;
  const double t0 = clock.nowSeconds();
  SdlLayerFactory factory(clock);
  auto root = factory.createSdlLayer();
  root->setFrame(Rect{0, 0, 64, 36});
  std::vector<std::unique_ptr<SdlLayer>> layers;
  std::vector<std::unique_ptr<TimedSource>> sources;
  for (const Deck& deck : decks) {
    sources.push_back(std::make_unique<TimedSource>(deck.fps, t0 + deck.start, deck.loopAfter));
    layers.push_back(factory.createSdlLayer());
    layers.back()->setFrame(Rect{0, 0, 64, 36});
    layers.back()->setVideoContent(sources.back().get(), ContentGravity::kResizeAspectFill);
    root->addSublayer(*layers.back());
  }
  layers.back()->setOpacity(0.5f);  // the decks below show through
  if (fade) {
    layers.back()->setOpacity(0.8f);
    layers.back()->addOpacityAnimation("fade", OpacityAnimation{0.2f, 0.8f, seconds});
  }
  const OutputGeometry geometry{64, 36, 1};
  RefreshSharing sharing;
  DrawPlan onScreen, candidate;
  bool hasPicture = false;
  WindowRun run;
  std::vector<uint64_t> lastShown(decks.size(), 0);
  const int ticks = static_cast<int>(seconds / kPeriod);
  for (int k = 1; k < ticks; ++k) {
    if (k == missedTick) continue;
    const double t = t0 + k * kPeriod;
    clock.setNow(t - kPeriod / 2);
    buildDrawPlan(*root, t, geometry, candidate);
    bool skip = false;
    if (hasPicture) {
      const bool held = sharing.holdBack(candidate, onScreen, t, kPeriod,
                                         opacityStepsBetween(candidate, t, t + kPeriod));
      skip = held || candidate.samePicture(onScreen);
    }
    if (!skip) {
      sharing.shown(candidate, t);
      std::swap(onScreen, candidate);
      hasPicture = true;
      ++run.pictures;
    }
    // What shows now: each deck's frame due now or the one before it (one refresh late at most,
    // and never a frame that is not due yet), and the opacity of now or of the refresh before.
    if (!run.fault.empty() || k < 2) continue;
    for (std::size_t d = 0; d < decks.size(); ++d) {
      const uint64_t due = sources[d]->dueAt(t);
      const uint64_t dueBefore = sources[d]->dueAt(t - kPeriod);
      const uint64_t shown = onScreen.ops.size() == decks.size() ? onScreen.ops[d].frameSerial : 0;
      if (shown != due && shown != dueBefore) {
        run.fault = "tick " + std::to_string(k) + ": deck " + std::to_string(d) + " shows frame " +
                    std::to_string(shown) + ", due " + std::to_string(due);
      }
    }
    if (fade && onScreen.ops.size() == decks.size()) {
      const auto byte = [&](double at) {
        return static_cast<int>(std::lround(layers.back()->opacityAt(at) * 255));
      };
      const int alpha = onScreen.ops.back().alpha;
      if (alpha != byte(t) && alpha != byte(t - kPeriod)) {
        run.fault = "tick " + std::to_string(k) + ": opacity " + std::to_string(alpha) +
                    " on screen, due " + std::to_string(byte(t));
      }
    }
    // A frame after a loop seam shows on time.
    for (std::size_t d = 0; d < decks.size() && run.fault.empty(); ++d) {
      const uint64_t due = sources[d]->dueAt(t);
      const bool seam = decks[d].loopAfter > 0 && due > 1 &&
                        (due - 1) % static_cast<uint64_t>(decks[d].loopAfter) == 0;
      if (seam && due != sources[d]->dueAt(t - kPeriod) && onScreen.ops[d].frameSerial != due) {
        run.fault = "tick " + std::to_string(k) + ": the frame after a seam waits";
      }
    }
    // Every frame shows: each deck's frames come on screen one after the other (but for those due
    // only on a refresh that did not run).
    for (std::size_t d = 0; d < decks.size() && run.fault.empty(); ++d) {
      const uint64_t shown = onScreen.ops.size() == decks.size() ? onScreen.ops[d].frameSerial : 0;
      if (lastShown[d] != 0 && k != missedTick + 1 && shown != lastShown[d] &&
          shown != lastShown[d] + 1) {
        run.fault = "tick " + std::to_string(k) + ": deck " + std::to_string(d) +
                    " went from frame " + std::to_string(lastShown[d]) + " to " +
                    std::to_string(shown);
      }
      lastShown[d] = shown;
    }
  }
  run.held = static_cast<int>(sharing.heldBack());
  return run;
}

TEST(RefreshSharing, CrossfadingDecksDrawOnePictureAFrameAndShowEveryFrame) {
  struct Case {
    const char* name;
    std::vector<Deck> decks;
    bool fade;
    int atMost, atLeast;  // pictures in 4 s
  };
  const double half = kPeriod * 1.5;  // starts half-way between two refreshes
  const std::vector<Case> cases = {
      // Frames on alternate refreshes: the second deck's wait for the first's.
      {"30 fps decks out of step, settled", {{30, 0.001}, {30, 0.001 + kPeriod}}, false, 125, 115},
      {"30 fps decks in step, settled", {{30, 0.001}, {30, 0.001}}, false, 125, 115},
      // Opacity steps on every refresh: those between frames wait for the next frame.
      {"30 fps decks out of step, crossfading",
       {{30, 0.001}, {30, 0.001 + kPeriod}},
       true,
       125,
       115},
      {"30 fps decks in step, crossfading", {{30, 0.001}, {30, 0.001}}, true, 125, 115},
      {"one 30 fps deck fading", {{30, half}}, true, 125, 115},
      {"25 fps decks crossfading", {{25, 0.001}, {25, 0.013}}, true, 130, 95},
      // Frames that last one refresh never wait: every refresh is drawn.
      {"a 60 fps deck and a 30 fps deck", {{60, 0.001}, {30, 0.001 + kPeriod}}, false, 240, 230},
      // Nothing but the fade moves: every opacity step shows on its own refresh.
      {"a fade over still frames", {{0, 0}, {0, 0}}, true, 240, 150},
  };
  for (const auto& c : cases) {
    const WindowRun run = runWindow(c.decks, c.fade, 4.0);
    EXPECT_EQ(run.fault, "") << c.name;
    EXPECT_LE(run.pictures, c.atMost) << c.name;
    EXPECT_GE(run.pictures, c.atLeast) << c.name;
  }
}

TEST(RefreshSharing, NothingWaitsAcrossALoopSeamOrAMissedRefresh) {
  // 15-frame loops: at each seam the timestamps step back, and that frame is drawn at once.
  const WindowRun looping = runWindow({{30, 0.001, 15}, {30, 0.001 + kPeriod, 15}}, false, 4.0);
  EXPECT_EQ(looping.fault, "");
  EXPECT_GT(looping.held, 0);
  // After a tick that did not run, the frames on screen are not known to be the ones before.
  for (int missed = 5; missed < 13; ++missed) {
    const WindowRun missing = runWindow({{30, 0.001}, {30, 0.001 + kPeriod}}, true, 0.5, missed);
    EXPECT_EQ(missing.fault, "") << "tick " << missed << " missed";
  }
}

TEST(RefreshSharing, FrameIntervalsAreShortForwardSteps) {
  EXPECT_NEAR(frameInterval(1.0, 1.0 + 1.0 / 30), 1.0 / 30, 1e-12);
  EXPECT_EQ(frameInterval(1.0, 1.0), 0);  // the same time again
  EXPECT_EQ(frameInterval(9.9, 0.0), 0);  // a loop seam
  EXPECT_EQ(frameInterval(1.0, 2.0), 0);  // a seek forward
}

}  // namespace
}  // namespace kavlo::output::sdl
