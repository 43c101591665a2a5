// The output helper's process-wide switches, read from the environment once, at first use.
//
// A switch is on exactly when its variable is present and its value is the one-character text "1":
// "", "0", "true", "yes", "01" and " 1" are all off. Once read the switches never change.
#pragma once

#include <cstdlib>

namespace kavlo::output {

struct ProcessSwitches {
  bool decodedFrameProbeEnabled = false;      // KAVLO_NATIVE_FRAME_PROBE: the decks' frame probe
  bool outputCloseShortcutsDisabled = false;  // KAVLO_DISABLE_OUTPUT_CLOSE_SHORTCUTS: Escape
  bool visibleProofRaiseEnabled = false;      // KAVLO_NATIVE_VISIBLE_PROOF: the "raise" command
};

// Whether an environment value (null when the variable is absent) turns a switch on.
inline bool isSwitchOn(const char* value) {
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

// The switches for the given environment lookup (getenv's shape).
template <typename Lookup>
ProcessSwitches readProcessSwitches(Lookup&& lookup) {
  ProcessSwitches switches;
  switches.decodedFrameProbeEnabled = isSwitchOn(lookup("KAVLO_NATIVE_FRAME_PROBE"));
  switches.outputCloseShortcutsDisabled =
      isSwitchOn(lookup("KAVLO_DISABLE_OUTPUT_CLOSE_SHORTCUTS"));
  switches.visibleProofRaiseEnabled = isSwitchOn(lookup("KAVLO_NATIVE_VISIBLE_PROOF"));
  return switches;
}

// This process's switches, read from the environment on the first call (thread-safe one-time
// initialisation) and never again. Any thread; never blocks after the first call.
inline const ProcessSwitches& processSwitches() {
  static const ProcessSwitches switches =
      readProcessSwitches([](const char* name) { return std::getenv(name); });
  return switches;
}

}  // namespace kavlo::output
