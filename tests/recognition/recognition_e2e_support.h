// Pieces the recognition end-to-end tests share: the private sound server's default source
// format, a generated melody, playing a file into the virtual microphone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavlo::recognition::testing {

struct SourceFormat {
  std::string name;
  uint32_t channels = 0;
  double sampleRate = 0;
};

// The sound server's default source as pactl reports it.
std::optional<SourceFormat> defaultSourceFormat();

// Writes a ~20 s mono melody of plucked chords (seeded, so each seed gives another tune) to
// path with sox; true on success.
bool writeMelody(const std::string& path, int seed, int notes = 40);

// True when the sound server is PipeWire's PulseAudio server (pipewire-pulse).
bool serverIsPipeWire();

// The sink whose monitor is the private server's default source: playing into it is speaking
// into the microphone.
inline constexpr const char* kMicrophoneSink = "kavlo_mic";

}  // namespace kavlo::recognition::testing
