// Generated "music" for the recogniser's tests: a seeded random melody over a changing chord,
// with harmonics and note envelopes, so that every seed gives a different track with the kind of
// spectral peaks real music has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavlo::recognition::testing {

// Mono samples at sampleRate, amplitude within [-1, 1].
std::vector<float> synthesiseMusic(uint32_t seed, double seconds, int sampleRate);

// Interleaves mono into channelCount identical channels.
std::vector<float> interleave(const std::vector<float>& mono, uint32_t channelCount);

// Writes 16-bit PCM WAV; returns false on failure.
bool writeWav(const std::string& path, const std::vector<float>& mono, int sampleRate);

}  // namespace kavlo::recognition::testing
