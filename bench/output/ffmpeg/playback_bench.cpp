// Playback benchmark of the FFmpeg backend: two decks of 1920x1080 30 fps H.264 (2 s GOP),
// crossfading every 4 s (the incoming deck gets a new item made from the asset that the helper's
// asset preparation prepared a second before, the outgoing deck is released after a 1 s
// transition), each deck looping a 2 s segment from LOOP_START (on a keyframe at 0, 2, 4...; 1.0 is
// mid-GOP, 30 pictures past the keyframe at 0), sampled by a 60 Hz refresh for the whole run.
// Prints what the screen would have shown: frames never shown or shown late, freezes at the loop
// seams, the refreshes from a deck change to its first frame, CPU and memory.
//
// Usage: kavlo_ffmpeg_playback_bench CLIP_A CLIP_B [SECONDS [LOOP_START]]
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "output/decks/asset_preparation.h"
#include "output/platform/ffmpeg/ffmpeg_media.h"

namespace kavlo::bench {
namespace {

using namespace kavlo::output;

constexpr double kCrossfadeEvery = 4.0;
constexpr double kTransition = 1.0;

struct Totals {
  int64_t refreshes = 0;
  int64_t droppedNeverShown = 0;  // the players' own count: due, never handed to the screen
  int64_t frozenRefreshes = 0;    // a frame held beyond its two refreshes, outside the seams
  int64_t skippedByIndex = 0;     // frame numbers jumped over, outside the seams
  int64_t stalls = 0;
  int64_t seams = 0;
  int64_t seamFreezeRefreshes = 0;
  int64_t seamMaxFreeze = 0;
  int64_t seamsStartFrameFirst = 0;  // the start frame was the first frame after the seam
  int64_t endFrameRefreshes = 0;     // refreshes that showed the frame just past the segment
  // Refreshes from a deck change to its first frame: the first time a clip is shown, and later
  // (when a loop head of that clip at that start may be kept).
  std::vector<int64_t> firstLatencies;
  std::vector<int64_t> laterLatencies;
  double playingSeconds = 0;  // summed over the decks
  int64_t headReuses = 0;     // seeks to the start answered from the loop head (seams, changes)
  int64_t lapContinues = 0;   // seams where the worker had decoded the next lap's run-up
  int64_t decoded = 0;        // pictures the decoders put out
};

class Deck {
 public:
  Deck(MediaFactory& factory, const HostClock& clock, Totals& totals, double loopStart)
      : clock_(clock),
        totals_(totals),
        loopStart_(loopStart),
        loopEnd_(loopStart + kLoopLength),
        startFrame_(static_cast<int>(std::lround(loopStart * kFps))),
        endFrame_(static_cast<int>(std::lround(loopEnd_ * kFps))),
        player_(factory.makePlayer()),
        source_(player_->videoFrameSource()) {
    player_->setActionAtItemEnd(ActionAtItemEnd::kNone);
  }

  void configure(std::shared_ptr<PlayerItem> item, bool firstOfClip) {
    release();
    firstOfClip_ = firstOfClip;
    item->addPlaybackStalledObserver([this] { ++totals_.stalls; });
    playSegment(*player_, std::move(item), loopStart_, loopEnd_, observer_);
    active_ = true;
    playingSince_ = clock_.nowSeconds();
    refreshesSinceChange_ = 0;
    lastIndex_ = -1;
    run_ = 0;
  }

  void release() {
    if (!active_) return;
    if (auto figures = ffmpeg::playbackFigures(*player_)) {
      totals_.droppedNeverShown += figures->droppedLate;
      totals_.headReuses += figures->headReuses;
      totals_.lapContinues += figures->lapContinues;
      totals_.decoded += figures->decodedFrames;
    }
    totals_.playingSeconds += clock_.nowSeconds() - playingSince_;
    player_->removeTimeObserver(observer_);
    player_->pause();
    player_->replaceCurrentItem(nullptr);
    active_ = false;
  }

  void refresh(double displayTime) {
    if (!active_) return;
    ++refreshesSinceChange_;
    auto frame = source_->frameForDisplay(displayTime);
    if (frame == nullptr) return;
    const int index = static_cast<int>(std::lround(frame->ptsSeconds * kFps));
    ++totals_.refreshes;
    if (index >= endFrame_) ++totals_.endFrameRefreshes;
    if (lastIndex_ < 0) {
      (firstOfClip_ ? totals_.firstLatencies : totals_.laterLatencies)
          .push_back(refreshesSinceChange_);
      lastIndex_ = index;
      run_ = 1;
      return;
    }
    if (index == lastIndex_) {
      ++run_;
      return;
    }
    const int64_t extra = std::max(0, run_ - 2);
    if (index < lastIndex_) {
      ++totals_.seams;
      totals_.seamFreezeRefreshes += extra;
      totals_.seamMaxFreeze = std::max(totals_.seamMaxFreeze, extra);
      if (index == startFrame_) ++totals_.seamsStartFrameFirst;
    } else {
      totals_.frozenRefreshes += extra;
      totals_.skippedByIndex += index - lastIndex_ - 1;
    }
    lastIndex_ = index;
    run_ = 1;
  }

 private:
  const HostClock& clock_;
  Totals& totals_;
  const double loopStart_;
  const double loopEnd_;
  const int startFrame_;
  const int endFrame_;  // first frame past the segment
  std::shared_ptr<Player> player_;
  std::shared_ptr<VideoFrameSource> source_;
  ObserverToken observer_ = kNoObserver;
  bool active_ = false;
  bool firstOfClip_ = false;
  double playingSince_ = 0;
  int64_t refreshesSinceChange_ = 0;
  int lastIndex_ = -1;
  int run_ = 0;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

class NoEvents : public EventSink {
 public:
  void emit(const nlohmann::json&) override {}
};

int64_t median(std::vector<int64_t> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace kavlo::bench

int main(int argc, char** argv) {
  using namespace kavlo::bench;
  using namespace kavlo::output;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CLIP_A CLIP_B [SECONDS [LOOP_START]]\n", argv[0]);
    return 2;
  }
  const std::string clips[2] = {argv[1], argv[2]};
  const double seconds = argc > 3 ? std::atof(argv[3]) : 60;
  const double loopStart = argc > 4 ? std::atof(argv[4]) : 1.0;

  MonotonicClock clock;
  BenchRunLoop loop(clock);
  auto factory = ffmpeg::makeFfmpegMediaFactory(loop, clock);
  Totals totals;
  Deck decks[2] = {Deck(*factory, clock, totals, loopStart),
                   Deck(*factory, clock, totals, loopStart)};
  NoEvents events;
  AssetPreparation preparation(*factory, events);

  const double cpuBefore = cpuSeconds();
  const double start = clock.nowSeconds();
  decks[0].configure(factory->makePlayerItem(clips[0]), true);
  // The crossfade schedule: prepare 1 s ahead, change the incoming deck, release the other one
  // when the transition settles.
  for (int k = 1; k * kCrossfadeEvery < seconds; ++k) {
    const int incoming = k % 2;
    const std::string clip = clips[incoming];
    const double at = start + k * kCrossfadeEvery;
    loop.postAfter(at - 1.0 - clock.nowSeconds(), [&, clip] { preparation.prepareMetadata(clip); });
    // Clip A first shows at the start, clip B at the first change; later changes come back.
    loop.postAfter(at - clock.nowSeconds(), [&, incoming, k] {
      decks[incoming].configure(factory->makePlayerItem(preparation.preparedAsset()), k == 1);
    });
    loop.postAfter(at + kTransition - clock.nowSeconds(),
                   [&, incoming] { decks[1 - incoming].release(); });
  }
  loop.run(start, start + seconds, kRefresh, [&](double displayTime) {
    decks[0].refresh(displayTime);
    decks[1].refresh(displayTime);
  });
  decks[0].release();
  decks[1].release();
  const double cpu = cpuSeconds() - cpuBefore;
  const double minutes = seconds / 60;

  const int64_t lateOrNever = totals.droppedNeverShown + totals.frozenRefreshes;
  std::printf(
      "run: %.0f s, loop %.1f-%.1f s, refresh 60 Hz, %lld deck pictures, %lld refreshes prepared "
      "late\n",
      seconds, loopStart, loopStart + kLoopLength, static_cast<long long>(totals.refreshes),
      static_cast<long long>(loop.lateRefreshes));
  std::printf(
      "frames shown late or never per minute: %.1f (never shown %lld, held late %lld, "
      "numbers skipped %lld, stalls %lld)\n",
      static_cast<double>(lateOrNever) / minutes, static_cast<long long>(totals.droppedNeverShown),
      static_cast<long long>(totals.frozenRefreshes), static_cast<long long>(totals.skippedByIndex),
      static_cast<long long>(totals.stalls));
  std::printf(
      "loop seams: %lld, freeze at the seams: %lld refreshes in all (worst seam %lld), start "
      "frame first after the seam: %lld of %lld, refreshes showing the frame past the segment "
      "end: %lld\n",
      static_cast<long long>(totals.seams), static_cast<long long>(totals.seamFreezeRefreshes),
      static_cast<long long>(totals.seamMaxFreeze),
      static_cast<long long>(totals.seamsStartFrameFirst), static_cast<long long>(totals.seams),
      static_cast<long long>(totals.endFrameRefreshes));
  std::printf(
      "seeks to the loop start served from the loop head: %lld (seams and deck changes), seams "
      "continued by a worker that had run up to the next lap: %lld\n",
      static_cast<long long>(totals.headReuses), static_cast<long long>(totals.lapContinues));
  auto latency = [](const std::vector<int64_t>& values) {
    const int64_t worst = values.empty() ? -1 : *std::max_element(values.begin(), values.end());
    return std::to_string(median(values)) + " median, " + std::to_string(worst) + " worst, " +
           std::to_string(values.size()) + " changes";
  };
  std::printf(
      "deck change to its first frame, in refreshes: first showing of a clip %s; later %s\n",
      latency(totals.firstLatencies).c_str(), latency(totals.laterLatencies).c_str());
  std::printf("cpu: %.2f s over %.1f deck-seconds of playback: %.3f cpu-s per deck-second\n", cpu,
              totals.playingSeconds, cpu / totals.playingSeconds);
  std::printf("decoded: %lld pictures, %.1f per deck-second (the clips have 30 a second)\n",
              static_cast<long long>(totals.decoded),
              static_cast<double>(totals.decoded) / totals.playingSeconds);
  std::printf("memory: peak resident %ld MB, resident at the end %ld MB\n",
              statusKilobytes("VmHWM:") / 1024, statusKilobytes("VmRSS:") / 1024);
  return 0;
}
