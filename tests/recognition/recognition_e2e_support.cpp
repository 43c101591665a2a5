/*
 * Runs pactl and sox as shell commands to find the sound server's default source, to recognise
 * PipeWire and to generate a tune. The results are read from command output and exit statuses, so
 * an unreachable server or a failed sox run comes back as nullopt or false.
 */
#include "recognition_e2e_support.h"

#include <sstream>
#include <vector>

#include "test_env.h"

namespace kavlo::recognition::testing {

std::optional<SourceFormat> defaultSourceFormat() {
  const auto name = kavlo::testing::runCommand("pactl get-default-source 2>/dev/null");
  if (name.status != 0) return std::nullopt;
  SourceFormat format;
  // Extraction stops at whitespace, which drops the trailing newline; with it the name would never
  // equal a field of the list below.
  std::istringstream(name.output) >> format.name;
  const auto list = kavlo::testing::runCommand("pactl list short sources 2>/dev/null");
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, sourceName, module, sampleFormat, channels, rate;
    fields >> index >> sourceName >> module >> sampleFormat >> channels >> rate;
    if (sourceName != format.name) continue;
    // stoul and stod stop at the first character that is not part of the number, so the unit
    // suffixes need no stripping.
    format.channels = static_cast<uint32_t>(std::stoul(channels));  // "2ch"
    format.sampleRate = std::stod(rate);                            // "48000Hz"
    return format;
  }
  return std::nullopt;
}

bool serverIsPipeWire() {
  const auto info = kavlo::testing::runCommand("pactl info 2>/dev/null");
  return info.status == 0 && info.output.find("on PipeWire") != std::string::npos;
}

bool writeMelody(const std::string& path, int seed, int notes) {
  static const std::vector<std::string> kScale = {"C4", "E4", "G4", "A3", "F4", "D4", "B3", "G3",
                                                  "E4", "C5", "A4", "F3", "D5", "G4", "E3", "B4"};
  const std::string dir = kavlo::testing::makeTempDir("kavlo-melody");
  if (dir.empty()) return false;
  std::string parts;
  // A small linear congruential sequence: the tune never repeats itself within the track, so
  // that a match offset has one right answer.
  uint32_t state = 2654435761u * static_cast<uint32_t>(seed + 1);
  auto nextNote = [&state]() -> const std::string& {
    state = state * 1664525u + 1013904223u;
    // The lowest bits of such a sequence repeat after a few steps, so the index comes from bits 16
    // to 19.
    return kScale[(state >> 16) % kScale.size()];
  };
  for (int k = 0; k < notes; ++k) {
    // Two separate statements fix the order of the draws; inside one expression it could vary
    // between compilers and change the tune.
    const std::string& low = nextNote();
    const std::string& high = nextNote();
    char name[32];
    std::snprintf(name, sizeof name, "/note_%03d.wav", k);
    const std::string note = dir + name;
    // Three half-second voices are mixed down to one channel, so the default 40 notes make 20 s.
    const std::string command = "sox -n -r 44100 -c 1 '" + note + "' synth 0.5 pluck " + low +
                                " pluck " + high + " sine " + low +
                                " remix - fade 0.01 0.5 0.05 gain -n -3 2>/dev/null";
    if (kavlo::testing::runCommand(command).status != 0) return false;
    parts += " '" + note + "'";
  }
  return kavlo::testing::runCommand("sox" + parts + " '" + path + "' 2>/dev/null").status == 0;
}

}  // namespace kavlo::recognition::testing
