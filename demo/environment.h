// What the machine offers the demo: an X display to show the output window on, a sound server to
// play and listen on, and the tools the demo uses (ffmpeg, paplay, pactl, xwd, convert).
//
// The sound server is asked with "pactl info" for its default sink and source. When the default
// source is the monitor of a sink ("NAME.monitor"), whatever plays into that sink is exactly what
// the microphone hears (the private test server's "kavlo_mic" works that way); otherwise the tune
// is played through the default output and a real microphone may or may not pick it up.
// Main thread only; each probe blocks for at most a few seconds.
#pragma once

#include <optional>
#include <string>

namespace kavlo::demo {

struct DisplayProbe {
  bool available = false;
  std::string name;    // the DISPLAY value
  std::string reason;  // why none is available
};
DisplayProbe probeDisplay();

struct SoundServerInfo {
  std::string defaultSink;
  std::string defaultSource;
};
// Reads "Default Sink:" and "Default Source:" from the text of "pactl info". Pure.
SoundServerInfo parsePactlInfo(const std::string& text);
// The sink whose monitor is the source ("kavlo_mic" for "kavlo_mic.monitor"), or "". Pure.
std::string sinkOfMonitor(const std::string& source);

struct SoundProbe {
  bool available = false;
  SoundServerInfo info;
  std::string reason;
};
SoundProbe probeSoundServer();

}  // namespace kavlo::demo
