#include "common/pulse/reconnect_schedule.h"

#include <algorithm>

namespace kavlo::pulse {

void ReconnectSchedule::lost(Micros now) {
  pending_ = true;
  failures_ = 0;
  delay_ = std::max<Micros>(0, ToMicros(options_.initial));
  nextAttempt_ = now + delay_;
}

void ReconnectSchedule::failed(Micros now) {
  if (!pending_) lost(now);
  ++failures_;
  const Micros maximum = std::max<Micros>(0, ToMicros(options_.maximum));
  // Doubling from at least 1 µs, so that a zero initial wait still grows.
  delay_ = std::min(maximum, std::max<Micros>(1, delay_) * 2);
  nextAttempt_ = now + delay_;
}

void ReconnectSchedule::succeeded() {
  pending_ = false;
  failures_ = 0;
  delay_ = 0;
}

}  // namespace kavlo::pulse
