// What one display refresh costs the main thread: the controller's display-link action sampling
// deck A and deck B, measured on the real controller and decks over the test fakes (virtual clock,
// fake players and frame probes), with the frame probe off and on.
//
// Both decks play a 30 fps constant-frame-rate segment under a steady crossfade of 0.5, so both
// are sampled at every refresh. The refreshes come at 60 per second of host time; the players'
// media time follows the host time, and with the probe on each deck's probe hands over a new
// decoded frame at every second refresh, as a 30 fps clip on a 60 Hz display does. The figures are
// per refresh (both decks), in nanoseconds of real time: the median and 95th percentile of
// individually timed refreshes (with the probe on also apart for refreshes with and without a new
// decoded frame, whose costs differ widely), the reading overhead of the clock itself, and the mean
// over long untimed runs. The two settings run in alternating rounds in one process, so that they
// see the same machine load.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "output/controller/json_line_channel.h"
#include "output/controller/native_output_controller.h"
#include "tests/output/fakes/fake_media.h"
#include "tests/output/fakes/fake_platform.h"

namespace kavlo::output {
namespace {

using Clock = std::chrono::steady_clock;
using testing::FakeDisplayLink;
using testing::FakeLineInput;
using testing::FakeMediaFactory;
using testing::FakePlatform;
using testing::FakePlayer;
using testing::FakeVideoOutput;

constexpr double kRefreshSeconds = 1.0 / 60.0;
constexpr double kFrameSeconds = 1.0 / 30.0;

// Standard output that keeps nothing (no event is expected while refreshes are measured).
class DiscardingOutput : public ByteOutput {
 public:
  void writeAll(std::string_view bytes) override { written += bytes.size(); }
  size_t written = 0;
};

nlohmann::json constantRateLayer(const char* path) {
  return {{"path", path},          {"proxySha256", std::string(64, 'a')},
          {"sourceFrameRate", 30}, {"sourceFrameRateMode", "cfr"},
          {"startSeconds", 0},     {"endSeconds", 30}};
}

// One controller with both decks playing, and the means to drive its display link.
class Rig {
 public:
  explicit Rig(bool probe) {
    Screen screen;
    screen.frame = Rect{0, 0, 1920, 1080};
    screen.visibleFrame = screen.frame;
    screen.number = 1;
    fake_.screens.list = {screen};
    fake_.screens.main = screen;
    ControllerServices services;
    services.platform = fake_.platform();
    services.media = &media_;
    services.events = std::make_shared<JsonLineChannel>(output_);
    services.input = input_;
    services.arguments = {"kavlo-native-output-helper"};
    services.switches.decodedFrameProbeEnabled = probe;
    controller_ = std::make_unique<NativeOutputController>(std::move(services));
    fake_.application.setDelegate(controller_.get());
    fake_.application.run();
    controller_->apply(
        {{"type", "state"},
         {"layers",
          {{"A", constantRateLayer("/clips/a.mp4")}, {"B", constantRateLayer("/clips/b.mp4")}}},
         {"crossfade", 0.5},
         {"transitionMs", 0},
         {"playing", true}});
    fake_.runLoop.runFor(0.1);  // the settle: both decks shown, both playing
    link_ = fake_.windowSystem.created.at(0)->displayLinks.at(0);
    start_ = fake_.clock.nowSeconds();
    for (const auto& player : media_.players) {
      if (!(player->rate() > 0)) fail("a deck is not playing");
    }
    if (probe && media_.outputs.size() != 2) fail("the frame probes are missing");
    if (!probe && !media_.outputs.empty()) fail("a frame probe exists with the probe off");
  }

  ~Rig() {
    input_->close();
    controller_.reset();
  }

  // Prepares refresh number i (outside the timed part): media time and any decoded frame due.
  void prepare(uint64_t i) {
    const double elapsed = static_cast<double>(i) * kRefreshSeconds;
    host_ = start_ + elapsed;
    for (const auto& player : media_.players) player->time = elapsed;
    for (const auto& output : media_.outputs) {
      output->askedHostTimes.clear();  // the fake's own record; keeps its capacity
      if (offersFrame(i)) output->offerFrame(static_cast<double>(i / 2) * kFrameSeconds);
    }
  }
  static bool offersFrame(uint64_t i) { return i % 2 == 0; }
  // The display refresh itself: what the display link's action does.
  void refresh() { link_->tick(host_); }

  int64_t callbacks() const { return controller_->deckA().cadence().displayCallbackCount; }
  int64_t decodedFrames() const {
    return controller_->deckA().cadence().decodedFrameAvailabilityCount;
  }
  int64_t skippedFrames() const {
    return controller_->deckA().cadence().videoOutputCfrFramesSkipped;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "refresh bench: %s\n", what);
    std::exit(1);
  }

  FakePlatform fake_;
  FakeMediaFactory media_;
  std::shared_ptr<DiscardingOutput> output_ = std::make_shared<DiscardingOutput>();
  std::shared_ptr<FakeLineInput> input_ = std::make_shared<FakeLineInput>();
  std::unique_ptr<NativeOutputController> controller_;
  FakeDisplayLink* link_ = nullptr;
  double start_ = 0;
  double host_ = 0;
};

struct Figures {
  std::vector<int64_t> timed;  // nanoseconds of each individually timed refresh
  // The same, split: refreshes at which each probe has a new decoded frame (every second one), and
  // the others.
  std::vector<int64_t> withFrame;
  std::vector<int64_t> withoutFrame;
  double untimedNanoseconds = 0;
  uint64_t untimedRefreshes = 0;
  uint64_t next = 0;  // the next refresh number
};

int64_t percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(index), values.end());
  return values[index];
}

int64_t nanosecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// One round: timed refreshes one by one, then a run of untimed ones measured as a whole.
void runRound(Rig& rig, Figures& figures, int timedCount, int untimedCount) {
  for (int k = 0; k < timedCount; ++k) {
    const uint64_t i = figures.next++;
    rig.prepare(i);
    const Clock::time_point before = Clock::now();
    rig.refresh();
    const Clock::time_point after = Clock::now();
    const int64_t nanoseconds = nanosecondsBetween(before, after);
    figures.timed.push_back(nanoseconds);
    (Rig::offersFrame(i) ? figures.withFrame : figures.withoutFrame).push_back(nanoseconds);
  }
  // Preparing a refresh is part of this loop; its cost is measured alone below and taken off.
  const Clock::time_point before = Clock::now();
  for (int k = 0; k < untimedCount; ++k) {
    rig.prepare(figures.next++);
    rig.refresh();
  }
  figures.untimedNanoseconds += static_cast<double>(nanosecondsBetween(before, Clock::now()));
  figures.untimedRefreshes += static_cast<uint64_t>(untimedCount);
}

// The mean cost of prepare() alone, per refresh, so that the untimed mean can leave it out.
double preparationNanoseconds(Rig& rig, uint64_t from, int count) {
  const Clock::time_point before = Clock::now();
  for (int k = 0; k < count; ++k) rig.prepare(from + static_cast<uint64_t>(k));
  return static_cast<double>(nanosecondsBetween(before, Clock::now())) / count;
}

int64_t clockReadingOverhead(int count) {
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    const Clock::time_point before = Clock::now();
    const Clock::time_point after = Clock::now();
    samples.push_back(nanosecondsBetween(before, after));
  }
  return percentile(samples, 0.5);
}

}  // namespace
}  // namespace kavlo::output

int main(int argc, char** argv) {
  using namespace kavlo::output;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  constexpr int kTimedPerRound = 20000;
  constexpr int kUntimedPerRound = 20000;
  constexpr int kWarmUp = 5000;

  Rig probeOff(false);
  Rig probeOn(true);
  Figures off;
  Figures on;
  for (Figures* f : {&off, &on}) {
    f->timed.reserve(static_cast<size_t>(rounds) * kTimedPerRound);
    f->withFrame.reserve(static_cast<size_t>(rounds) * kTimedPerRound);
    f->withoutFrame.reserve(static_cast<size_t>(rounds) * kTimedPerRound);
  }
  for (int k = 0; k < kWarmUp; ++k) {
    probeOff.prepare(off.next++);
    probeOff.refresh();
    probeOn.prepare(on.next++);
    probeOn.refresh();
  }
  const size_t warmOnFrames = static_cast<size_t>(probeOn.decodedFrames());
  for (int round = 0; round < rounds; ++round) {
    runRound(probeOff, off, kTimedPerRound, kUntimedPerRound);
    runRound(probeOn, on, kTimedPerRound, kUntimedPerRound);
  }
  const double prepOff = preparationNanoseconds(probeOff, off.next, kUntimedPerRound);
  const double prepOn = preparationNanoseconds(probeOn, on.next, kUntimedPerRound);
  const int64_t overhead = clockReadingOverhead(200000);

  std::printf("display refresh sampling of both decks (real controller and decks, test fakes)\n");
  std::printf("%d rounds of %d timed + %d untimed refreshes per setting, settings alternating\n",
              rounds, kTimedPerRound, kUntimedPerRound);
  std::printf("%-34s %10s %10s %10s %16s\n", "probe, refreshes", "median ns", "p95 ns", "p99 ns",
              "untimed mean ns");
  auto row = [&](const char* name, const std::vector<int64_t>& timed, double mean) {
    std::printf("%-34s %10lld %10lld %10lld", name, static_cast<long long>(percentile(timed, 0.5)),
                static_cast<long long>(percentile(timed, 0.95)),
                static_cast<long long>(percentile(timed, 0.99)));
    if (mean >= 0) std::printf(" %16.1f", mean);
    std::printf("\n");
  };
  auto untimedMean = [](const Figures& f, double prep) {
    return f.untimedNanoseconds / static_cast<double>(f.untimedRefreshes) - prep;
  };
  row("off, all", off.timed, untimedMean(off, prepOff));
  row("on, all", on.timed, untimedMean(on, prepOn));
  row("on, with a new decoded frame", on.withFrame, -1);
  row("on, without", on.withoutFrame, -1);
  std::printf("probe on / off: untimed mean %.2fx\n",
              untimedMean(on, prepOn) / untimedMean(off, prepOff));
  std::printf(
      "clock reading overhead (median of back-to-back readings): %lld ns, included in the\n"
      "timed figures; the untimed mean excludes it and the per-refresh set-up (%.1f / %.1f "
      "ns)\n",
      static_cast<long long>(overhead), prepOff, prepOn);
  std::printf(
      "checks: deck A sampled %lld times with the probe off, %lld with it on; %lld decoded "
      "frames taken with the probe on (%zu in warm-up), %lld frames skipped\n",
      static_cast<long long>(probeOff.callbacks()), static_cast<long long>(probeOn.callbacks()),
      static_cast<long long>(probeOn.decodedFrames()), warmOnFrames,
      static_cast<long long>(probeOn.skippedFrames()));
  return 0;
}
