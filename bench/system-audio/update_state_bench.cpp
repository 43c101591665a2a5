// UpdateState on one 10 ms stereo fragment at 48 kHz (960 interleaved float samples), the size
// the Linux backend hands over per IO cycle; items are samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "system-audio/level_state.h"

namespace {

void BM_UpdateState10msStereo(benchmark::State& state) {
  using namespace kavlo::sysaudio;
  auto* record = static_cast<LevelState*>(std::calloc(1, sizeof(LevelState)));
  pthread_mutex_init(&record->lock, nullptr);
  std::vector<float> samples(960);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * std::sin(2 * 3.14159265f * 440.0f * static_cast<float>(i / 2) / 48000);
  }
  const AudioBuffer buffer{2, static_cast<uint32_t>(samples.size() * 4), samples.data()};
  const AudioBufferList list{1, &buffer};
  for (auto _ : state) {
    UpdateState(record, &list);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(samples.size()));
  benchmark::DoNotOptimize(record->rms);
  pthread_mutex_destroy(&record->lock);
  std::free(record);
}
BENCHMARK(BM_UpdateState10msStereo);

}  // namespace

BENCHMARK_MAIN();
