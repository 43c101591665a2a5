// The whole demo, run as a user runs it, under the private X server and sound server of the test
// rig (DISPLAY, PULSE_SERVER from the environment): it must exit 0, and its screenshots must show
// deck A's colour, a blend mid-crossfade, deck B's colour and black, each at its moment. A second
// run without any server must say what it skips and still exit 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "child_process.h"
#include "test_env.h"

namespace kavlo::testing {
namespace {

struct DemoRun {
  std::optional<ExitStatus> status;
  std::string output;  // every stdout line, joined
};

DemoRun runDemo(const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> env, Seconds timeout) {
  // KAVLO_BIN_DIR is this test's own compile definition: the build folder's bin/.
  ChildProcess demo({std::string(KAVLO_BIN_DIR) + "/kavlo-demo", args, std::move(env)});
  DemoRun run;
  EXPECT_TRUE(demo.started());
  if (!demo.started()) return run;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!demo.stdoutClosed() && std::chrono::steady_clock::now() < deadline) {
    if (auto line = demo.readStdoutLine(Seconds(0.5))) run.output += *line + "\n";
  }
  for (const std::string& line : demo.drainStdout()) run.output += line + "\n";
  run.status = demo.waitExit(Seconds(10));
  return run;
}

// The median colour of a grid of points around the middle of the screen, where the window is and
// where the clips show their plain colour.
std::optional<Rgb> middleColour(const std::string& png) {
  CommandResult r = runCommand("convert 'png:" + png + "' -strip -depth 8 ppm:-");
  if (r.status != 0) return std::nullopt;
  std::istringstream in(r.output);
  // The header's fields, skipping "#" comments (the PNG's source can leave one there).
  auto field = [&in]() {
    std::string token;
    while (in >> token && token[0] == '#') in.ignore(1 << 20, '\n');
    return token;
  };
  std::string magic = field();
  int w = std::atoi(field().c_str()), h = std::atoi(field().c_str());
  int maxval = std::atoi(field().c_str());
  in.get();
  if (magic != "P6" || maxval != 255 || w < 400 || h < 200) return std::nullopt;
  std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 3);
  in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
  if (in.gcount() != std::streamsize(pixels.size())) return std::nullopt;
  std::vector<int> rs, gs, bs;
  for (int dy = -50; dy <= 50; dy += 25) {
    for (int dx = -120; dx <= 120; dx += 30) {
      size_t i = (size_t(h / 2 + dy) * size_t(w) + size_t(w / 2 + dx)) * 3;
      rs.push_back(pixels[i]);
      gs.push_back(pixels[i + 1]);
      bs.push_back(pixels[i + 2]);
    }
  }
  auto median = [](std::vector<int>& v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return Rgb{median(rs), median(gs), median(bs)};
}

bool near(Rgb c, Rgb want, int tolerance) {
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}

std::string show(Rgb c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// The clips' plain colours (demo/clips.h).
constexpr Rgb kDeckA{210, 80, 30};
constexpr Rgb kDeckB{30, 100, 210};

TEST(Demo, FullRunUnderPrivateServersShowsEachStepOnScreen) {
  ASSERT_FALSE(envOr("DISPLAY").empty()) << "needs the test rig's private X server";
  ASSERT_FALSE(envOr("PULSE_SERVER").empty()) << "needs the test rig's private sound server";
  std::string shots = makeTempDir("kavlo-demo-e2e-shots");
  DemoRun run =
      runDemo({"--screenshots", shots, "--duration", "2", "--listen", "8"}, {}, Seconds(180));
  ASSERT_TRUE(run.status) << run.output;
  EXPECT_TRUE(run.status->exited && run.status->code == 0) << run.output;

  // The show was announced with the helpers' answers, and the other two helpers were heard from.
  for (const char* expected :
       {"show 3: 2 s eased crossfade from deck A to deck B",
        "output helper -> prepared: ", "output helper -> decoder-state: transition, 2 active",
        "output helper -> decoder-state: settled, 1 active decoder", "output helper -> cadence A",
        "output helper -> cadence B", "system audio helper -> ready: ", "level  energy [",
        "recognition helper -> status: ", "recognition helper -> match: \"Kavlo Demo Tune\"",
        "kavlo-demo: the show completed and every helper behaved"}) {
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
  }

  struct Shot {
    const char* name;
    std::function<bool(Rgb)> looksRight;
    const char* meaning;
  } expected[] = {
      {"1-deck-a.png", [](Rgb c) { return near(c, kDeckA, 30); }, "deck A's orange"},
      {"2-crossfade.png",
       [](Rgb c) {
         // Deck B's share read from the blue channel is well inside (0, 1), and the colour is
         // neither deck's own nor black. (The decks are stacked layers, deck B above deck A, so the
         // mix is not a straight average of the two colours.)
         double shareOfB = (c.b - kDeckA.b) / double(kDeckB.b - kDeckA.b);
         return shareOfB > 0.15 && shareOfB < 0.85 && !near(c, kDeckA, 40) &&
                !near(c, kDeckB, 40) && c.r + c.g + c.b > 60;
       },
       "a blend of deck A and deck B"},
      {"3-deck-b.png", [](Rgb c) { return near(c, kDeckB, 30); }, "deck B's blue"},
      {"4-black.png", [](Rgb c) { return c.r < 16 && c.g < 16 && c.b < 16; }, "black"},
  };
  for (const Shot& s : expected) {
    std::string path = shots + "/" + s.name;
    ASSERT_TRUE(std::filesystem::exists(path)) << path << "\n" << run.output;
    std::optional<Rgb> colour = middleColour(path);
    ASSERT_TRUE(colour) << "cannot read " << path;
    EXPECT_TRUE(s.looksRight(*colour))
        << s.name << " shows " << show(*colour) << ", expected " << s.meaning;
  }
}

TEST(Demo, WithoutDisplayOrSoundServerSaysWhatItSkips) {
  std::string nowhere = makeTempDir("kavlo-demo-e2e-noserver");
  DemoRun run = runDemo({},
                        {{"DISPLAY", std::nullopt},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"PULSE_SERVER", "unix:" + nowhere + "/no-such-socket"}},
                        Seconds(60));
  ASSERT_TRUE(run.status) << run.output;
  EXPECT_TRUE(run.status->exited && run.status->code == 0) << run.output;
  for (const char* expected :
       {"kavlo-demo: skipped video show: no display server (DISPLAY is not set)",
        "kavlo-demo: skipped level meter: no sound server reachable",
        "recognition helper -> status: microphone ",
        "kavlo-demo: skipped recognition run: no sound server reachable",
        "kavlo-demo: done; every helper that ran behaved"}) {
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
  }
}

}  // namespace
}  // namespace kavlo::testing
