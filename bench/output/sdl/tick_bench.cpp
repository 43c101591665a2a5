// Display-link tick accuracy and compositor cost of the SDL2 backend, in a full-screen window on
// the X server at $DISPLAY, in three runs side by side:
//   idle        the picture never changes: nothing is presented, the clock paces the ticks;
//   presenting  a small change every tick: one presentation per tick (vsync where it waits);
//   two-decks   two 1920x1080 I420 frames, one at half opacity, new frames every tick.
// For each: tick rate, spread of the interval between ticks, how late each tick ran after its
// refresh, the error of the target timestamp against the return of the presentation that showed
// the picture, pictures per second and the process's CPU time per second.
//   output_sdl_tick_bench [SECONDS_PER_RUN]   (default 60)
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "output/platform/sdl/sdl_platform.h"

namespace {

using namespace kavlo::output;
using namespace kavlo::output::sdl;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Spread {
  double median = 0, p95 = 0, max = 0;
};
Spread spreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  spread.median = values[values.size() / 2];
  spread.p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
  spread.max = values.back();
  return spread;
}

// 1920x1080 I420 frames of one colour; every call hands out a new frame (a new serial).
class ChangingSource : public VideoFrameSource {
 public:
  ChangingSource(uint8_t y, uint8_t u, uint8_t v) {
    constexpr int kWidth = 1920, kHeight = 1080;
    bytes_ = std::make_shared<std::vector<uint8_t>>(kWidth * kHeight * 3 / 2, y);
    std::fill(bytes_->begin() + kWidth * kHeight, bytes_->begin() + kWidth * kHeight * 5 / 4, u);
    std::fill(bytes_->begin() + kWidth * kHeight * 5 / 4, bytes_->end(), v);
    frame_.width = kWidth;
    frame_.height = kHeight;
    frame_.planes[0] = bytes_->data();
    frame_.planes[1] = bytes_->data() + kWidth * kHeight;
    frame_.planes[2] = bytes_->data() + kWidth * kHeight * 5 / 4;
    frame_.pitches[0] = kWidth;
    frame_.pitches[1] = frame_.pitches[2] = kWidth / 2;
    frame_.storage = bytes_;
  }
  std::shared_ptr<const VideoFrame> frameForDisplay(double) override {
    auto frame = std::make_shared<VideoFrame>(frame_);
    frame->serial = ++serial_;
    return frame;
  }

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  VideoFrame frame_;
  uint64_t serial_ = 0;
};

struct Run {
  std::vector<double> tickTimes;  // host time at each action
  std::vector<double> targets;
  std::vector<double> presentErrors;     // |present return − target|, presented ticks only
  std::vector<double> presentDurations;  // how long each presentation call took
  uint64_t pictures = 0;
  double cpu = 0;
  double seconds = 0;
};

// The machine's load average over the last minute (other work on a shared machine slows drawing).
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string oneMinute;
  in >> oneMinute;
  return oneMinute.empty() ? "?" : oneMinute;
}

void report(const char* name, const Run& run, const TickPacer& pacer) {
  std::vector<double> intervals;
  std::vector<double> lateness;
  for (std::size_t i = 1; i < run.tickTimes.size(); ++i) {
    intervals.push_back((run.tickTimes[i] - run.tickTimes[i - 1]) * 1000);
  }
  for (std::size_t i = 0; i < run.tickTimes.size(); ++i) {
    // The tick's refresh is one period before its target.
    lateness.push_back((run.tickTimes[i] - (run.targets[i] - pacer.refreshPeriod())) * 1000);
  }
  const Spread interval = spreadOf(intervals);
  const Spread late = spreadOf(lateness);
  const double rate = (run.tickTimes.size() - 1) / (run.tickTimes.back() - run.tickTimes.front());
  const double targetRate = (run.targets.size() - 1) / (run.targets.back() - run.targets.front());
  std::printf(
      "%-11s ticks %6zu  %.3f Hz (targets %.3f Hz)  interval ms median %.3f p95 %.3f "
      "max %.3f  late after refresh ms median %.3f p95 %.3f max %.3f\n",
      name, run.tickTimes.size(), rate, targetRate, interval.median, interval.p95, interval.max,
      late.median, late.p95, late.max);
  std::printf(
      "%-11s pictures %.1f/s  cpu %.2f %% of a core  refresh %.3f Hz (%s, %s)  "
      "load average %s\n",
      "", run.pictures / run.seconds, 100 * run.cpu / run.seconds, 1 / pacer.refreshPeriod(),
      pacer.isRefreshMeasured() ? "measured" : "nominal",
      pacer.isPacedByPresentation() ? "paced by presentation" : "paced by the clock",
      loadAverage().c_str());
  if (!run.presentErrors.empty()) {
    const Spread error = spreadOf(run.presentErrors);
    const Spread duration = spreadOf(run.presentDurations);
    const auto within = std::count_if(run.presentErrors.begin(), run.presentErrors.end(),
                                      [](double e) { return e <= 2.0; });
    std::printf(
        "%-11s target vs presentation ms |error| median %.3f p95 %.3f max %.3f, "
        "%.1f %% within 2 ms; presentation call ms median %.3f p95 %.3f\n",
        "", error.median, error.p95, error.max, 100.0 * within / run.presentErrors.size(),
        duration.median, duration.p95);
    if (!pacer.isPacedByPresentation()) {
      std::printf(
          "%-11s (presentations did not wait for the display: their return is not the "
          "time the picture shows, so that error is not measurable here)\n",
          "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  auto platform = makeSdlPlatform();
  const auto screen = platform->screens().mainScreen();
  if (!screen) {
    std::fprintf(stderr, "no display at DISPLAY\n");
    return 1;
  }
  WindowOptions options;
  options.contentRect = screen->frame;
  options.title = "Kavlo tick benchmark";
  auto created = platform->windowSystem().createWindow(*screen, options);
  auto* window = dynamic_cast<SdlWindow*>(created.get());
  if (!window) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  window->makeKeyAndOrderFront();
  HostClock& clock = platform->hostClock();
  SdlRunLoop& loop = platform->runLoop();

  auto layer = platform->layerFactory().createLayer();
  layer->setFrame(window->contentBounds());
  window->contentLayer().addSublayer(*layer);
  auto deckA = platform->layerFactory().createLayer();
  auto deckB = platform->layerFactory().createLayer();
  for (Layer* deck : {deckA.get(), deckB.get()}) {
    deck->setFrame(window->contentBounds());
    window->contentLayer().addSublayer(*deck);
  }
  ChangingSource red(81, 90, 240);
  ChangingSource blue(41, 240, 110);

  std::printf("display %.0fx%.0f, nominal refresh %.0f Hz, %g s a run\n", screen->frame.width,
              screen->frame.height, screen->refreshRateHz, seconds);

  enum class Mode { kIdle, kPresenting, kTwoDecks };
  for (Mode mode : {Mode::kIdle, Mode::kPresenting, Mode::kTwoDecks}) {
    Run run;
    int tick = 0;
    std::unique_ptr<DisplayLink> link;
    link = window->createDisplayLink([&] {
      run.tickTimes.push_back(clock.nowSeconds());
      run.targets.push_back(link->targetTimestamp());
      if (mode == Mode::kPresenting) {
        const float level = (++tick % 2) ? 0.2f : 0.3f;
        layer->setBackgroundColor(Color{level, level, level, 1});
      }
    });
    if (mode == Mode::kTwoDecks) {
      layer->setBackgroundColor(std::nullopt);
      deckA->setVideoContent(&red, ContentGravity::kResizeAspectFill);
      deckB->setVideoContent(&blue, ContentGravity::kResizeAspectFill);
      deckB->setOpacity(0.5f);
    }
    // Settle for a second, then measure.
    const double settleEnd = clock.nowSeconds() + 1;
    while (clock.nowSeconds() < settleEnd) loop.runOnePass(0.1);
    run.tickTimes.clear();
    run.targets.clear();
    window->setPresentObserver([&](double target, double start, double end) {
      run.presentErrors.push_back(std::fabs(end - target) * 1000);
      run.presentDurations.push_back((end - start) * 1000);
    });
    const uint64_t picturesBefore = window->picturesPresented();
    const double cpuBefore = cpuSeconds();
    const double start = clock.nowSeconds();
    while (clock.nowSeconds() < start + seconds) loop.runOnePass(0.1);
    run.seconds = clock.nowSeconds() - start;
    run.cpu = cpuSeconds() - cpuBefore;
    run.pictures = window->picturesPresented() - picturesBefore;
    window->setPresentObserver(nullptr);
    link->invalidate();
    report(mode == Mode::kIdle         ? "idle"
           : mode == Mode::kPresenting ? "presenting"
                                       : "two-decks",
           run, window->pacer());
  }
  deckA->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
  deckB->setVideoContent(nullptr, ContentGravity::kResizeAspectFill);
  std::fflush(stdout);
  std::_Exit(0);
}
