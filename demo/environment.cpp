/*
 * Probes the machine for a display and a sound server before any helper starts. Each probe returns
 * a struct that is either available or carries a reason fit for printing. The display probe tries
 * the local X socket directly, while the sound probe runs pactl and hands its text to
 * parsePactlInfo. sinkOfMonitor then lets a caller tell whether the default microphone is really
 * the monitor of a sink.
 */
#include "environment.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "child_process.h"

namespace kavlo::demo {
namespace {

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// For a local display ":N" or ":N.S": whether its socket accepts a connection.
std::optional<bool> localDisplayListening(const std::string& display) {
  // No value means "cannot tell", as for a remote display such as "host:0"; false is kept for a
  // refused or missing socket.
  if (display.empty() || display[0] != ':') return std::nullopt;
  // For ":1.0" the dot is at 2, so one character, "1", is taken. Without a dot the count is huge
  // and substr stops at the end of the string.
  std::string number = display.substr(1, display.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::string path = "/tmp/.X11-unix/X" + number;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Zeroed first, so the path stays terminated after strncpy copies at most one byte less than the
  // field.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

DisplayProbe probeDisplay() {
  DisplayProbe probe;
  const char* display = std::getenv("DISPLAY");
  probe.name = display ? display : "";
  if (probe.name.empty()) {
    probe.reason = "no display server (DISPLAY is not set)";
    return probe;
  }
  std::optional<bool> listening = localDisplayListening(probe.name);
  // Only a definite no rules the display out; an undecided probe counts as available and leaves
  // the verdict to the output helper.
  if (listening && !*listening) {
    probe.reason = "no display server answers on DISPLAY=" + probe.name;
    return probe;
  }
  probe.available = true;
  return probe;
}

SoundServerInfo parsePactlInfo(const std::string& text) {
  SoundServerInfo info;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splitting at the first colon keeps further colons inside the value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (key == "Default Sink") info.defaultSink = value;
    if (key == "Default Source") info.defaultSource = value;
  }
  return info;
}

std::string sinkOfMonitor(const std::string& source) {
  const std::string suffix = ".monitor";
  // A bare ".monitor" names no sink, hence <= and not <.
  if (source.size() <= suffix.size()) return "";
  if (source.compare(source.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
  return source.substr(0, source.size() - suffix.size());
}

SoundProbe probeSoundServer() {
  SoundProbe probe;
  if (!haveTool("pactl")) {
    probe.reason = "pactl is not installed (pulseaudio-utils), so the sound server cannot be asked";
    return probe;
  }
  // LC_ALL=C keeps the field names in English.
  ToolResult run = runTool({"pactl", "info"}, Seconds(5), {{"LC_ALL", "C"}});
  if (!run.ok()) {
    probe.reason =
        "no sound server reachable (pactl info: " +
        (run.errorOutput.empty() ? describe(run.status)
                                 : run.errorOutput.substr(0, run.errorOutput.find('\n'))) +
        ")";
    return probe;
  }
  probe.info = parsePactlInfo(run.output);
  // A server that answers but has no default sink is treated like no server, since the tune would
  // have nowhere to play.
  if (probe.info.defaultSink.empty() || probe.info.defaultSink == "(null)") {
    probe.reason = "the sound server has no default output";
    return probe;
  }
  probe.available = true;
  return probe;
}

}  // namespace kavlo::demo
