// The level record shared by the IO callback and the main thread, and the two operations on it:
// UpdateState reduces one IO cycle's samples to their root mean square and peak and stores them;
// PublishFrame reads the latest pair and writes one "frame" line with an energy and three bands.
//
// The bands are fixed scalings of the latest cycle's RMS and peak, not a frequency analysis:
// "low" follows the RMS, "mid" the peak, "high" how far the peak exceeds the RMS.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "system-audio/platform/device_tap.h"

namespace kavlo::sysaudio {

// Exactly one per process, allocated zero-filled; `lock` guards buffers, rms and peak. `format`
// is written once before the IO callback exists and only read afterwards.
struct LevelState {
  pthread_mutex_t lock;
  uint64_t buffers;  // IO cycles so far that carried at least one sample; never reset
  double rms;        // root mean square of the latest such cycle
  double peak;       // largest absolute sample of that cycle
  StreamDescription format;
};

// Runs on the serial IO queue, one call at a time. Pools every sample (32-bit floats, size / 4 of
// them) of every buffer that has data into one RMS and one peak; a cycle without samples changes
// nothing. Allocates nothing, writes nothing; holds the lock for one increment and two stores.
void UpdateState(LevelState* state, const AudioBufferList* list);

// Main thread. Reads buffers, rms and peak under the lock and writes the "frame" line to out.
void PublishFrame(LevelState* state, std::FILE* out = stdout);

// 0 for NaN and infinities, otherwise x limited to [0, 1].
double Clamp01(double x);

}  // namespace kavlo::sysaudio
