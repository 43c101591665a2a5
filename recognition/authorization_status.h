// The text of a microphone authorisation code, as the status line reports it.
#pragma once

#include <string>

namespace kavlo::recognition {

// "not_determined", "restricted", "denied", "authorized"; "unknown" for any other code.
std::string StatusString(int authorizationCode);

}  // namespace kavlo::recognition
