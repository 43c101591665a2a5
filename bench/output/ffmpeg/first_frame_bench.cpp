// How soon a cut to a prepared clip shows its first picture, in the FFmpeg backend at a 60 Hz
// refresh: trial after trial, a clip is prepared (the helper's own asset preparation, as the
// "prepare" command runs it) while the other deck plays the previous clip, then the prepared clip
// is cut to: a new item made from the prepared asset on the idle deck, seeked to START and played,
// and the playing deck released, as a steady state command does. Counts the refreshes from the cut
// to the first picture of the new item (1: the very next refresh shows it) and checks that picture:
// never one before START, ideally the one at START.
//
// Every CLIP is a distinct path, taken in turn; a path given again is a clip shown before (a
// path named twice in a row is never given: each cut needs a new item). With --cued the clip's
// layer is also named (on the hidden deck, which stays unloaded) right after its "prepare", as a
// host that cues the next clip before cutting to it does; otherwise the cut is the first time its
// segment start is known.
// With --ahead SECONDS the clip is prepared that long before its cut (default 0.8 s).
//   kavlo_ffmpeg_first_frame_bench [--cued] [--ahead SECONDS] START CLIP...
// Prints one line of figures per kind of trial (first showing of a path, path shown before), then
// how many cuts were served from a prepared clip's intra-coded copy.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/output/common/percentile.h"
#include "bench_loop.h"
#include "output/decks/asset_preparation.h"
#include "output/platform/ffmpeg/ffmpeg_media.h"

namespace kavlo::bench {
namespace {

using namespace kavlo::output;

constexpr double kTrialEvery = 1.5;    // seconds between cuts, at least
constexpr double kPrepareAhead = 0.8;  // the clip is prepared this long before its cut

struct Trials {
  std::vector<int64_t> refreshes;
  int64_t beforeStart = 0;  // first pictures from before START
  int64_t startFirst = 0;   // first pictures that were the one at START
  int64_t neverShown = 0;   // cuts that showed nothing before the next cut
  int64_t fromCopy = 0;     // cuts whose item queued pictures from the intra-coded copy
};

class Deck {
 public:
  Deck(MediaFactory& factory, double start)
      : start_(start),
        startFrame_(static_cast<int>(std::lround(start * kFps))),
        player_(factory.makePlayer()),
        source_(player_->videoFrameSource()) {
    player_->setActionAtItemEnd(ActionAtItemEnd::kNone);
  }

  void cutTo(std::shared_ptr<PlayerItem> item, Trials* trials) {
    release();
    playSegment(*player_, std::move(item), start_, start_ + kLoopLength, observer_);
    trials_ = trials;
    cutTrials_ = trials;
    refreshes_ = 0;
  }

  void release() {
    if (trials_ != nullptr) ++trials_->neverShown;  // the cut never showed a picture
    trials_ = nullptr;
    if (cutTrials_ != nullptr) {
      auto figures = ffmpeg::playbackFigures(*player_);
      if (figures && figures->copiedShown > 0) ++cutTrials_->fromCopy;
    }
    cutTrials_ = nullptr;
    if (observer_ != kNoObserver) player_->removeTimeObserver(observer_);
    observer_ = kNoObserver;
    player_->pause();
    player_->replaceCurrentItem(nullptr);
  }

  void refresh(double displayTime) {
    auto frame = source_->frameForDisplay(displayTime);
    if (trials_ == nullptr) return;
    ++refreshes_;
    if (frame == nullptr) return;
    const int index = static_cast<int>(std::lround(frame->ptsSeconds * kFps));
    trials_->refreshes.push_back(refreshes_);
    if (index < startFrame_) ++trials_->beforeStart;
    if (index == startFrame_) ++trials_->startFirst;
    trials_ = nullptr;
  }

 private:
  const double start_;
  const int startFrame_;
  std::shared_ptr<Player> player_;
  std::shared_ptr<VideoFrameSource> source_;
  ObserverToken observer_ = kNoObserver;
  Trials* trials_ = nullptr;     // the trial waiting for its first picture
  Trials* cutTrials_ = nullptr;  // the trial of the item playing
  int64_t refreshes_ = 0;
};

// Keeps the paths whose preparation was answered with "prepared".
class PreparedPaths : public EventSink {
 public:
  void emit(const nlohmann::json& event) override {
    if (event.value("event", std::string()) != "prepared") return;
    std::lock_guard lock(mutex_);
    paths_.insert(event.value("path", std::string()));
  }
  bool has(const std::string& path) {
    std::lock_guard lock(mutex_);
    return paths_.count(path) > 0;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

void print(const char* kind, double start, const Trials& trials) {
  std::printf(
      "first picture after a cut to a prepared clip, start %.2f s, %s: median %lld, p95 %lld, "
      "worst %lld refreshes over %zu cuts; pictures before the start %lld, start picture first "
      "%lld, nothing shown %lld, served from the intra-coded copy %lld\n",
      start, kind, static_cast<long long>(percentile(trials.refreshes, 50)),
      static_cast<long long>(percentile(trials.refreshes, 95)),
      static_cast<long long>(percentile(trials.refreshes, 100)), trials.refreshes.size(),
      static_cast<long long>(trials.beforeStart), static_cast<long long>(trials.startFirst),
      static_cast<long long>(trials.neverShown), static_cast<long long>(trials.fromCopy));
}

}  // namespace
}  // namespace kavlo::bench

int main(int argc, char** argv) {
  using namespace kavlo::bench;
  using namespace kavlo::output;
  const bool cued = argc > 1 && std::string(argv[1]) == "--cued";
  if (cued) ++argv, --argc;
  double ahead = kPrepareAhead;
  if (argc > 2 && std::string(argv[1]) == "--ahead") {
    ahead = std::atof(argv[2]);
    argv += 2, argc -= 2;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s [--cued] [--ahead SECONDS] START CLIP CLIP...\n", argv[0]);
    return 2;
  }
  const double start = std::atof(argv[1]);
  const std::vector<std::string> clips(argv + 2, argv + argc);
  // The layers of a state command with clip k on deck k % 2 and clip k - 1 on the other deck.
  auto layer = [&](size_t k) {
    LayerSpec clipLayer;
    clipLayer.path = clips[k];
    clipLayer.startSeconds = start;
    clipLayer.endSeconds = start + kLoopLength;
    return clipLayer;
  };
  auto layersFor = [&](size_t k) {
    std::optional<LayerSpec> layers[2];
    layers[k % 2] = layer(k);
    if (k > 0) layers[1 - k % 2] = layer(k - 1);
    return std::pair(layers[0], layers[1]);
  };

  MonotonicClock clock;
  BenchRunLoop loop(clock);
  auto factory = ffmpeg::makeFfmpegMediaFactory(loop, clock);
  Deck decks[2] = {Deck(*factory, start), Deck(*factory, start)};
  Trials firstShowing, shownBefore;
  std::set<std::string> shown;
  PreparedPaths answers;
  AssetPreparation preparation(*factory, answers);
  int unanswered = 0;

  const double begin = clock.nowSeconds();
  for (size_t k = 0; k < clips.size(); ++k) {
    const double every = std::max(kTrialEvery, ahead + 0.7);
    const double at = begin + 1.0 + ahead - kPrepareAhead + static_cast<double>(k) * every;
    const std::string clip = clips[k];
    Trials* trials = shown.insert(clip).second ? &firstShowing : &shownBefore;
    loop.postAfter(at - ahead - clock.nowSeconds(), [&, k, clip] {
      preparation.prepareMetadata(clip);
      // Cued: a state command names the clip on the hidden deck (which it leaves unloaded) right
      // after the "prepare", so its segment start is known before the cut.
      if (cued) {
        auto [a, b] = layersFor(k);
        preparation.noteLayers(a, b);
      }
    });
    loop.postAfter(at - clock.nowSeconds(), [&, k, clip, trials] {
      if (!answers.has(clip)) ++unanswered;
      decks[1 - k % 2].release();
      // As a deck does: from the prepared asset when it is the clip's, else from the path.
      auto item = preparation.preparedPath() == clip && preparation.preparedAsset() != nullptr
                      ? factory->makePlayerItem(preparation.preparedAsset())
                      : factory->makePlayerItem(clip);
      decks[k % 2].cutTo(std::move(item), trials);
      // As the controller does after configuring the decks for a state command.
      auto [a, b] = layersFor(k);
      preparation.noteLayers(a, b);
    });
  }
  const double end = begin + 1.0 + ahead - kPrepareAhead +
                     static_cast<double>(clips.size()) * std::max(kTrialEvery, ahead + 0.7);
  loop.run(begin, end, kRefresh, [&](double displayTime) {
    decks[0].refresh(displayTime);
    decks[1].refresh(displayTime);
  });
  decks[0].release();
  decks[1].release();
  if (!firstShowing.refreshes.empty() || firstShowing.neverShown > 0) {
    print("first showing of the clip", start, firstShowing);
  }
  if (!shownBefore.refreshes.empty() || shownBefore.neverShown > 0) {
    print("clip shown before at this start", start, shownBefore);
  }
  std::printf("refreshes prepared late: %lld, preparations not answered by their cut: %d\n",
              static_cast<long long>(loop.lateRefreshes), unanswered);
  return 0;
}
