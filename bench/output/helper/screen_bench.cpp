// What kavlo-native-output-helper puts on the screen, read back from the X server at $DISPLAY:
// the helper runs full screen, and the benchmark's clips carry a bar code in their top-left
// corner (12 blocks of 96x64 pixels, white for a set bit: the frame number in bits 0-9, the
// clip's number in bits 10-11). A small strip across the blocks is read from the root window
// every millisecond or so, which tells which frame of which clip is on the screen and since
// when.
//
//   kavlo_output_screen_bench HELPER cuts [--cued] START NUMBER:CLIP...
//     For each CLIP in turn: "prepare" it, then 0.8 s later cut to it (a state command with the
//     clip on the idle deck, the crossfade moved over to it, no transition, playing), every
//     1.5 s. Measures the time from writing the state command to the clip's first picture on the
//     screen, and checks that picture (never one before START). NUMBER is the clip number the
//     clip's bar code carries; consecutive clips must carry different ones. A path given again
//     is a clip shown before. With --cued, a state command right after each "prepare" names the
//     clip on the hidden deck (the crossfade stays on the shown one), as a host that cues the
//     next clip before cutting to it does.
//   kavlo_output_screen_bench HELPER loop START END SECONDS CLIP
//     One deck loops START..END for SECONDS. Counts the seams and the refreshes (1/60 s of
//     screen time) that showed a frame at or past END, or before START.
//
// Refreshes: screen time divided by 1/60 s, rounded up for a latency (1 means shown within one
// refresh period of the command) and to the nearest for a frame's time on screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/output/common/percentile.h"
#include "common/process/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavlo::common::ChildProcess;
using kavlo::common::LaunchOptions;
using kavlo::common::Seconds;

constexpr double kRefresh = 1.0 / 60;
constexpr double kFps = 30;
constexpr int kBits = 12;
constexpr int kBlock = 96;
constexpr int kStripY = 32;

double secondsSince(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// What the bar code on the screen says: clip 0 is no clip (black, or not the bar code).
struct Picture {
  int clip = 0;
  int frame = 0;
  bool operator==(const Picture&) const = default;
};

class ScreenReader {
 public:
  ScreenReader() : display_(XOpenDisplay(nullptr)) {}
  ~ScreenReader() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  Picture read() {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, kStripY, kBits * kBlock, 1,
                              AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    int value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      const unsigned long pixel = XGetPixel(image, bit * kBlock + kBlock / 2, 0);
      const unsigned long green = (pixel >> 8) & 0xff;
      if (green > 128) value |= 1 << bit;
    }
    XDestroyImage(image);
    return {value >> 10, value & 1023};
  }

 private:
  Display* display_;
};

// One stretch of screen time showing the same picture.
struct Run {
  Picture picture;
  double from = 0;  // seconds since the benchmark began
  double to = 0;
};

class Helper {
 public:
  explicit Helper(const std::string& path) {
    LaunchOptions options;
    options.executable = path;
    options.args = {"--fullscreen"};
    options.endWithParent = true;
    options.stopGrace = Seconds(2);
    if (auto started = child_.start(options); !started) {
      std::fprintf(stderr, "%s\n", started.error().message.c_str());
    }
  }
  ~Helper() {
    if (child_.started()) child_.writeLine(R"({"type":"close"})");
    child_.waitExit(Seconds(5));
  }
  bool ready() {
    return child_.started() &&
           child_
               .waitForStdout([](const std::string& line) { return contains(line, "ready"); },
                              Seconds(20))
               .has_value();
  }
  void send(const nlohmann::json& command) { child_.writeLine(command.dump()); }
  // Whether a "prepared" (or "prepare-error") event for path has come, without waiting.
  bool answered(const std::string& path, bool* failed) {
    for (auto& line : child_.drainStdout()) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_object() || event.value("path", std::string()) != path) continue;
      const std::string name = event.value("event", std::string());
      if (name == "prepared" || name == "prepare-error") {
        answered_.insert(path);
        if (name == "prepare-error") *failed = true;
      }
    }
    return answered_.count(path) > 0;
  }
  pid_t pid() const { return child_.pid(); }

 private:
  static bool contains(const std::string& line, const char* event) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    return parsed.is_object() && parsed.value("event", std::string()) == event;
  }
  ChildProcess child_;
  std::set<std::string> answered_;
};

using kavlo::bench::percentile;

double percentileMs(const std::vector<double>& values, double percent) {
  return 1000 * kavlo::bench::percentile(values, percent);
}

struct CutTrials {
  std::vector<double> latencies;  // seconds from the state command to the first picture
  int beforeStart = 0, startFirst = 0, blackBetween = 0, neverShown = 0;
};

// clips: NUMBER:PATH, the clip number its bar code carries and its path.
int runCuts(ScreenReader& screen, Helper& helper, bool cued, double start,
            const std::vector<std::string>& numberedClips) {
  std::vector<int> numbers;
  std::vector<std::string> clips;
  for (const auto& arg : numberedClips) {
    const size_t colon = arg.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "a clip is NUMBER:PATH, not %s\n", arg.c_str());
      return 2;
    }
    numbers.push_back(std::atoi(arg.substr(0, colon).c_str()));
    clips.push_back(arg.substr(colon + 1));
  }

  const int startFrame = static_cast<int>(std::lround(start * kFps));
  CutTrials firstShowing, shownBefore;
  std::set<std::string> shown;
  int unanswered = 0;
  const auto begin = Clock::now();
  for (size_t k = 0; k < clips.size(); ++k) {
    const std::string& clip = clips[k];
    CutTrials& trials = shown.insert(clip).second ? firstShowing : shownBefore;
    const double at = 1.0 + static_cast<double>(k) * 1.5;
    while (secondsSince(begin) < at - 0.8)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Deck A for even trials, B for odd ones; the other deck keeps the previous clip until the
    // cut releases it.
    const char* deck = k % 2 == 0 ? "A" : "B";
    const char* other = k % 2 == 0 ? "B" : "A";
    nlohmann::json layers = {
        {deck, {{"path", clip}, {"startSeconds", start}, {"endSeconds", start + 2}}}};
    if (k > 0) {
      layers[other] = {{"path", clips[k - 1]}, {"startSeconds", start}, {"endSeconds", start + 2}};
    }
    helper.send({{"type", "prepare"}, {"path", clip}});
    if (cued) {
      // The clip named on the hidden deck, the crossfade left on the shown one.
      helper.send({{"type", "state"},
                   {"layers", layers},
                   {"crossfade", k % 2 == 0 ? 1 : 0},
                   {"transitionMs", 0},
                   {"playing", true}});
    }
    bool failed = false;
    while (secondsSince(begin) < at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!helper.answered(clip, &failed) || failed) ++unanswered;
    if (numbers[k] == 0 || (k > 0 && numbers[k] == numbers[k - 1])) {
      std::fprintf(stderr, "clips %zu and %zu carry the same clip number\n", k - 1, k);
      return 1;
    }
    helper.send({{"type", "state"},
                 {"layers", layers},
                 {"crossfade", k % 2 == 0 ? 0 : 1},
                 {"transitionMs", 0},
                 {"playing", true}});
    const auto sent = Clock::now();
    bool black = false, seen = false;
    while (secondsSince(begin) < at + 1.4) {
      const Picture picture = screen.read();
      if (picture.clip == 0) black = true;
      if (picture.clip == numbers[k]) {
        trials.latencies.push_back(secondsSince(sent));
        if (picture.frame < startFrame) ++trials.beforeStart;
        if (picture.frame == startFrame) ++trials.startFirst;
        if (black) ++trials.blackBetween;
        seen = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!seen) ++trials.neverShown;
  }
  auto print = [&](const char* kind, const CutTrials& trials) {
    if (trials.latencies.empty() && trials.neverShown == 0) return;
    std::vector<int64_t> refreshes;
    for (double latency : trials.latencies) {
      refreshes.push_back(static_cast<int64_t>(std::ceil(latency / kRefresh)));
    }
    std::printf(
        "screen: first picture after a cut to a prepared clip, start %.2f s, %s: median %lld, "
        "p95 %lld, worst %lld refreshes (median %.1f ms, p95 %.1f ms) over %zu cuts; pictures "
        "before the start %d, start picture first %d, black before it %d, nothing shown %d\n",
        start, kind, static_cast<long long>(percentile(refreshes, 50)),
        static_cast<long long>(percentile(refreshes, 95)),
        static_cast<long long>(percentile(refreshes, 100)), percentileMs(trials.latencies, 50),
        percentileMs(trials.latencies, 95), trials.latencies.size(), trials.beforeStart,
        trials.startFirst, trials.blackBetween, trials.neverShown);
  };
  print("first showing of the clip", firstShowing);
  print("clip shown before at this start", shownBefore);
  if (unanswered > 0)
    std::printf("screen: %d preparations not answered by their cut\n", unanswered);
  return 0;
}

int runLoop(ScreenReader& screen, Helper& helper, double start, double end, double seconds,
            const std::string& clip) {
  const int startFrame = static_cast<int>(std::lround(start * kFps));
  const int endFrame = static_cast<int>(std::lround(end * kFps));
  helper.send({{"type", "prepare"}, {"path", clip}});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  helper.send({{"type", "state"},
               {"layers", {{"A", {{"path", clip}, {"startSeconds", start}, {"endSeconds", end}}}}},
               {"crossfade", 0},
               {"playing", true}});
  const auto begin = Clock::now();
  std::vector<Run> runs;
  while (secondsSince(begin) < seconds + 1) {
    const double now = secondsSince(begin);
    const Picture picture = screen.read();
    if (runs.empty() || !(runs.back().picture == picture)) runs.push_back({picture, now, now});
    runs.back().to = now;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // From the first picture of the clip on, leaving out the last (cut short) stretch.
  int seams = 0, seamsPastEnd = 0, seamsStartFirst = 0, beforeStart = 0, black = 0;
  int64_t pastEndRefreshes = 0;
  bool started = false;
  int last = -1;
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    const Run& run = runs[i];
    const double length = runs[i + 1].from - run.from;
    if (run.picture.clip == 0) {
      if (started) ++black;
      continue;
    }
    if (!started && run.picture.frame == startFrame) started = true;
    if (!started) continue;
    if (last >= 0 && run.picture.frame < last) {
      ++seams;
      if (run.picture.frame == startFrame) ++seamsStartFirst;
    }
    if (run.picture.frame >= endFrame) {
      pastEndRefreshes += std::max<int64_t>(1, std::lround(length / kRefresh));
      // Counted once per seam: the overshoot comes just before the seam.
      if (i + 1 < runs.size() && runs[i + 1].picture.frame < run.picture.frame) ++seamsPastEnd;
    }
    if (run.picture.frame < startFrame) ++beforeStart;
    last = run.picture.frame;
  }
  std::printf(
      "screen: loop %.2f-%.2f s for %.0f s: %d seams, %d with a frame past the segment end "
      "(%lld refreshes in all, %.2f per seam), start picture first after %d; pictures before "
      "the start %d, black stretches %d\n",
      start, end, seconds, seams, seamsPastEnd, static_cast<long long>(pastEndRefreshes),
      seams > 0 ? static_cast<double>(pastEndRefreshes) / seams : 0.0, seamsStartFirst, beforeStart,
      black);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s HELPER cuts [--cued] START NUMBER:CLIP...\n"
                 "       %s HELPER loop START END SECONDS CLIP\n",
                 argv[0], argv[0]);
    return 2;
  }
  ScreenReader screen;
  if (!screen.ok()) {
    std::fprintf(stderr, "no X display at DISPLAY\n");
    return 1;
  }
  Helper helper(argv[1]);
  if (!helper.ready()) {
    std::fprintf(stderr, "the helper did not get ready\n");
    return 1;
  }
  const std::string mode = argv[2];
  if (mode == "cuts" && argc >= 5) {
    const bool cued = std::string(argv[3]) == "--cued";
    const int first = cued ? 4 : 3;
    if (argc < first + 2) return 2;
    return runCuts(screen, helper, cued, std::atof(argv[first]),
                   std::vector<std::string>(argv + first + 1, argv + argc));
  }
  if (mode == "loop" && argc == 7) {
    return runLoop(screen, helper, std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                   argv[6]);
  }
  std::fprintf(stderr, "unknown mode or wrong arguments\n");
  return 2;
}
