// When to try a new connection to the sound server again after an attempt failed. Pure logic on
// the caller's clock (plain microseconds), so that Connection::connect and the logic tests drive
// it alike.
//
// The whole connect is one step: every attempt together gets at most `budget` from the first
// one, and each attempt may wait for the handshake as long as the budget has left. An attempt the
// server refused at the door is tried again after a back-off wait (ReconnectSchedule: 50 ms,
// doubling up to 1 s) while the next attempt would still begin within `refusalWindow` of the
// first; any other failure (a time limit, access denied, a bad address) is final at once.
//
// Include as "common/pulse/connect_retry.h" (target kavlo_common_pulse); no libpulse.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/pulse/pulse_timeouts.h"
#include "common/pulse/reconnect_schedule.h"

namespace kavlo::pulse {

struct ConnectRetryOptions {
  std::chrono::milliseconds budget{kStepTimeout};
  std::chrono::milliseconds refusalWindow{kRefusalRetryWindow};
  BackoffOptions backoff{};
};

class ConnectRetry {
 public:
  using Micros = ReconnectSchedule::Micros;

  // The first attempt begins at `start`.
  explicit ConnectRetry(Micros start, ConnectRetryOptions options = {});

  // How long the attempt beginning at `now` may wait for the server (0 once the budget is spent).
  Micros attemptBudget(Micros now) const;

  // The attempt that ended at `now` failed; `refused` when the server refused it at the door.
  // When the next attempt is due, or nothing when this failure is the answer.
  std::optional<Micros> retryAt(Micros now, bool refused);

  // Attempts that failed so far.
  int failures() const { return failures_; }

 private:
  static Micros ToMicros(std::chrono::milliseconds value) {
    return static_cast<Micros>(value.count()) * 1000;
  }

  ConnectRetryOptions options_;
  Micros start_;
  ReconnectSchedule schedule_;
  int failures_ = 0;
};

}  // namespace kavlo::pulse
