#include <cstdlib>
#include <string>

#include "recognition/fingerprint/fingerprint_session.h"

namespace kavlo::recognition {

std::string catalogPathFromEnvironment() {
  const char* explicitPath = std::getenv("KAVLO_RECOGNITION_CATALOG");
  if (explicitPath && *explicitPath) return explicitPath;
  std::string dataHome;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg && *xdg == '/') {
    dataHome = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "";
    dataHome = std::string(home) + "/.local/share";
  }
  return dataHome + "/kavlo/recognition-catalog.sqlite";
}

}  // namespace kavlo::recognition
