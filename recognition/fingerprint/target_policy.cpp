/*
 * Picks the speed for a target by dividing its measured speed by the one its frequency offset
 * implies and testing the tempo left over.
 */
#include "recognition/fingerprint/target_policy.h"

#include <algorithm>
#include <cmath>

namespace kavlo::recognition {

double probedSpeed(const ProbeTarget& target, const FingerprintConfig& config) {
  const double minSpeed = 1 / (1 + config.maxSpeedChange);
  const double maxSpeed = 1 + config.maxSpeedChange;
  // Relative distance from the edge below which a speed counts as clamped there.
  constexpr double kEdge = 1e-6;
  const double pitchSpeed =
      std::clamp(std::exp2(target.logOffset / config.binsPerOctave), minSpeed, maxSpeed);
  const bool inside =
      target.speed > minSpeed * (1 + kEdge) && target.speed < maxSpeed * (1 - kEdge);
  // With maxSpeedChange 0.25 the range is 0.8 to 1.25, so speed 1.2 against pitch speed 0.9 leaves
  // tempo 1.33 and 0.9 is returned.
  const double tempo = target.speed / pitchSpeed;
  const bool tempoInRange = tempo >= minSpeed && tempo <= maxSpeed;
  return inside && tempoInRange ? target.speed : pitchSpeed;
}

}  // namespace kavlo::recognition
