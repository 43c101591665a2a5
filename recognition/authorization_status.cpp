/*
 * Turns a numeric code into fixed text with one stateless switch, so negative or unlisted codes
 * still yield a word.
 */
#include "recognition/authorization_status.h"

namespace kavlo::recognition {

std::string StatusString(int authorizationCode) {
  switch (authorizationCode) {
    case 0:
      return "not_determined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "authorized";
    default:
      return "unknown";
  }
}

}  // namespace kavlo::recognition
