// The demo's tune: a short melody over a bass line, synthesised in code (no files needed),
// written as a 16-bit stereo WAV file, and played into a sound server sink with paplay.
//
// The same file feeds the system audio helper's meter (played into the default output), the
// recognition catalog (added with the catalog tool) and the recognition run (played where the
// default microphone hears it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/result/result.h"

namespace kavlo::demo {

inline constexpr int kTuneSampleRate = 48000;
inline constexpr double kTuneSeconds = 12.0;

// Interleaved stereo samples in [-1, 1]; the same every time.
std::vector<float> synthesizeTune(int sampleRate, double seconds);

// Writes 16-bit PCM WAV. "" on success, else the reason.
Result<void> writeWav(const std::string& path, const std::vector<float>& interleaved,
                      int sampleRate, int channels);

// Plays a sound file into a sink (an empty sink: the default output) with paplay, optionally over
// and over until stopped. Main thread only.
class TunePlayer {
 public:
  ~TunePlayer() { stop(); }
  // Fails with the reason when paplay cannot be started.
  Result<void> start(const std::string& file, const std::string& sink, bool loop);
  // Restarts the player when looping and the previous run ended; call it now and then.
  void tick();
  // Ends playback at once.
  void stop();
  // A run that ended with a failure (for example the sink does not exist), once.
  std::optional<std::string> failure() const { return failure_; }

 private:
  Result<void> spawn();
  std::optional<ChildProcess> process_;
  std::string file_;
  std::string sink_;
  bool loop_ = false;
  std::optional<std::string> failure_;
};

}  // namespace kavlo::demo
