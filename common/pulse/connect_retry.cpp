/*
 * Turns each failure into the next attempt's due time or a final answer, all measured from the
 * first attempt's start.
 */
#include "common/pulse/connect_retry.h"

#include <algorithm>

namespace kavlo::pulse {

ConnectRetry::ConnectRetry(Micros start, ConnectRetryOptions options)
    : options_(options), start_(start), schedule_(options.backoff) {}

ConnectRetry::Micros ConnectRetry::attemptBudget(Micros now) const {
  return std::max<Micros>(0, start_ + ToMicros(options_.budget) - now);
}

std::optional<ConnectRetry::Micros> ConnectRetry::retryAt(Micros now, bool refused) {
  ++failures_;
  if (!refused) return std::nullopt;
  if (schedule_.pending()) {
    schedule_.failed(now);
  } else {
    schedule_.lost(now);
  }
  const Micros next = schedule_.nextAttempt();
  // The shorter limit applies; an attempt due exactly at its end still goes ahead.
  const Micros window = std::min(ToMicros(options_.refusalWindow), ToMicros(options_.budget));
  if (next - start_ > window) return std::nullopt;
  return next;
}

}  // namespace kavlo::pulse
