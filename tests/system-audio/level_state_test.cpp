// UpdateState and PublishFrame on hand-made buffer lists: what one IO cycle's samples turn into
// in the next "frame" line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "fakes.h"
#include "system-audio/level_state.h"

namespace kavlo::sysaudio {
namespace {

using testing::CapturedStream;

// Checks the path from raw float samples to the printed frame line. A test makes a zeroed Record,
// feeds it cycles through Cycle or a hand-built AudioBufferList, then has PublishFrame write the
// stored levels to a captured stream. The text is compared with what Frame builds, so number
// formatting is tested along with the arithmetic. State lives on in the record between calls,
// which is how the tests tell replaced levels from the running cycle count. Clamp01 is tested
// directly, without a record.
struct Record {
  // No constructor runs on this memory, so the zero fill is what gives the first frame its zero
  // levels and zero count. The mutex lies inside the block and is therefore destroyed before the
  // block is freed.
  LevelState* state = static_cast<LevelState*>(std::calloc(1, sizeof(LevelState)));
  Record() { pthread_mutex_init(&state->lock, nullptr); }
  ~Record() {
    pthread_mutex_destroy(&state->lock);
    std::free(state);
  }
  std::string frame() {
    CapturedStream out;
    PublishFrame(state, out.file());
    return out.text();
  }
};

// One IO cycle: each inner vector is one buffer of float samples.
void Cycle(LevelState* state, const std::vector<std::vector<float>>& buffers) {
  // The entries only point into the caller's vectors; both those and this list stay alive until
  // UpdateState returns.
  std::vector<AudioBuffer> list;
  for (const auto& samples : buffers) {
    // Sizes are in bytes, 4 for each float: four samples give 16.
    list.push_back({1, static_cast<uint32_t>(samples.size() * 4), samples.data()});
  }
  const AudioBufferList bufferList{static_cast<uint32_t>(list.size()), list.data()};
  UpdateState(state, &bufferList);
}

// Levels are passed as text to pin the printed digits, eight for energy and six for each band. The
// last argument counts cycles, not buffers: BuffersArePooled feeds two buffers in one cycle and
// expects 1.
std::string Frame(const char* energy, const char* low, const char* mid, const char* high,
                  unsigned buffers) {
  return std::string("{\"type\":\"frame\",\"energy\":") + energy + ",\"bands\":{\"low\":" + low +
         ",\"mid\":" + mid + ",\"high\":" + high + "},\"buffers\":" + std::to_string(buffers) +
         "}\n";
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct CycleCase {
  const char* name;
  std::vector<std::vector<float>> buffers;
  std::string frame;  // after that one cycle on a fresh record
};

class OneCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(OneCycle, GivesTheFrame) {
  Record record;
  Cycle(record.state, GetParam().buffers);
  EXPECT_EQ(record.frame(), GetParam().frame);
}

// Gives an rms well below the peak: sqrt(0.25 / 25) = 0.1 against 0.5.
std::vector<float> HalfThenZeros() {
  std::vector<float> samples(25, 0.0f);
  samples[0] = 0.5f;
  return samples;
}

// The expected figures fit low = 2.8 * rms, mid = 1.2 * peak and high = 1.8 * (peak - rms), each
// limited to 0..1, with the peak taken from absolute values. OneHalfAmongZeros gives 0.28, 0.6 and
// 1.8 * 0.4 = 0.72. A NaN sample spoils the rms, so energy, low and high become 0, while mid still
// comes from the peak 0.5.
INSTANTIATE_TEST_SUITE_P(
    Levels, OneCycle,
    ::testing::Values(
        CycleCase{
            "Silence", {{0, 0, 0, 0}}, Frame("0.00000000", "0.000000", "0.000000", "0.000000", 1)},
        CycleCase{"AlternatingHalf",
                  {{0.5f, -0.5f, 0.5f, -0.5f}},
                  Frame("0.50000000", "1.000000", "0.600000", "0.000000", 1)},
        CycleCase{"OneHalfAmongZeros",
                  {HalfThenZeros()},
                  Frame("0.10000000", "0.280000", "0.600000", "0.720000", 1)},
        CycleCase{"FullScale",
                  {{1, -1, -1, 1}},
                  Frame("1.00000000", "1.000000", "1.000000", "0.000000", 1)},
        CycleCase{"NaNSampleKeepsPeakOfOthers",
                  {{0.25f, kNaN, -0.5f}},
                  Frame("0.00000000", "0.000000", "0.600000", "0.000000", 1)},
        CycleCase{"InfiniteSample",
                  {{0.25f, -kInf}},
                  Frame("0.00000000", "0.000000", "0.000000", "0.000000", 1)},
        // One buffer per channel: 0.5 on the left, 0 on the right pool to rms sqrt(0.125).
        CycleCase{"BuffersArePooled",
                  {{0.5f, 0.5f}, {0.0f, 0.0f}},
                  Frame("0.35355339", "0.989949", "0.600000", "0.263604", 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateState, CyclesWithoutSamplesChangeNothing) {
  Record record;
  Cycle(record.state, {{0.5f, -0.5f}});
  const std::string before = record.frame();

  UpdateState(record.state, nullptr);
  const AudioBufferList empty{0, nullptr};
  UpdateState(record.state, &empty);
  const float sample = 0.9f;
  // Three unusable buffers: no data pointer, 3 bytes where a float needs 4, and a size of zero.
  // The earlier frame must survive whole, its cycle count of 1 included.
  const AudioBuffer noData[] = {{2, 64, nullptr}, {2, 3, &sample}, {2, 0, &sample}};
  const AudioBufferList nothingUsable{3, noData};
  UpdateState(record.state, &nothingUsable);

  EXPECT_EQ(record.frame(), before);
}

// Counting the 100 absent samples of the second buffer would pull the rms from 0.5 down to about
// 0.05.
TEST(UpdateState, TrailingBytesAndMissingDataAreSkipped) {
  Record record;
  const float samples[2] = {0.5f, 1.0f};
  // 7 bytes hold one whole sample; the buffer without data adds no count to the mean.
  const AudioBuffer buffers[] = {{1, 7, samples}, {1, 400, nullptr}};
  const AudioBufferList list{2, buffers};
  UpdateState(record.state, &list);
  EXPECT_EQ(record.frame(), Frame("0.50000000", "1.000000", "0.600000", "0.000000", 1));
}

TEST(UpdateState, OnlyTheLatestCycleReachesTheFrame) {
  Record record;
  EXPECT_EQ(record.frame(), Frame("0.00000000", "0.000000", "0.000000", "0.000000", 0));
  Cycle(record.state, {{1, -1}});
  Cycle(record.state, {HalfThenZeros()});
  EXPECT_EQ(record.frame(), Frame("0.10000000", "0.280000", "0.600000", "0.720000", 2));
  // Publishing neither resets nor changes anything.
  EXPECT_EQ(record.frame(), Frame("0.10000000", "0.280000", "0.600000", "0.720000", 2));
  Cycle(record.state, {{0, 0}});
  EXPECT_EQ(record.frame(), Frame("0.00000000", "0.000000", "0.000000", "0.000000", 3));
}

TEST(PublishFrame, PrintsBuffersBeyondThirtyTwoBits) {
  Record record;
  // Set directly, as so many cycles cannot be run. Cut to 32 bits it would print as 705032704.
  record.state->buffers = 5000000000ULL;
  EXPECT_NE(record.frame().find("},\"buffers\":5000000000}\n"), std::string::npos);
}

// Infinity becomes 0, not 1, which is why the InfiniteSample case expects a mid of 0.
TEST(Clamp01, LimitsToTheUnitRangeAndZeroesNonFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in, out;
  } cases[] = {{nan, 0}, {inf, 0}, {-inf, 0}, {-0.25, 0}, {0, 0}, {0.3, 0.3}, {1, 1}, {1.4, 1}};
  for (const auto& c : cases) EXPECT_EQ(Clamp01(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavlo::sysaudio
