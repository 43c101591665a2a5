// Whether two recordings share audio, judged from the audio alone (no fingerprint of the
// recogniser's): a robust hash of 32 bits per 32 ms frame, the signs of how the energy
// difference between neighbouring bands (300 Hz to 3 kHz, log-spaced) changes from one frame to
// the next. A recording and a copy of it (another codec, another level) differ in a few bits in
// ten; unrelated music in about half. The benchmark uses it to tell a false match from a query
// that really holds the named track's audio.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/recognition/bench_support.h"

namespace kavlo::bench {

constexpr double kSharedAudioFrameSeconds = 0.032;
// At most this share of differing bits over ten seconds: the same audio.
constexpr double kSharedAudioBitErrors = 0.35;

std::vector<uint32_t> audioHashBits(const Audio& audio);

// The smallest share of differing bits between `query` and any stretch of `track` as long as it
// (1 when the track is shorter).
double lowestBitErrorRate(const std::vector<uint32_t>& query, const std::vector<uint32_t>& track);

}  // namespace kavlo::bench
