// When to try the sound server again after the connection was lost: the first attempt follows
// the loss after `initial`, each failed attempt doubles the wait up to `maximum`, and a
// successful attempt starts the schedule over. Pure logic on the caller's clock (plain
// microseconds), so that the connection's loop thread and the logic tests drive it alike.
//
// Include as "common/pulse/reconnect_schedule.h" (target kavlo_common_pulse); no libpulse.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/pulse/pulse_timeouts.h"

namespace kavlo::pulse {

struct BackoffOptions {
  std::chrono::milliseconds initial{50};
  std::chrono::milliseconds maximum{1000};
  // How long one attempt may take before it counts as failed (a server that accepts the socket
  // but does not answer): one step, as for every other wait.
  std::chrono::milliseconds attemptTimeout{kStepTimeout};
};

class ReconnectSchedule {
 public:
  using Micros = int64_t;

  explicit ReconnectSchedule(BackoffOptions options = {}) : options_(options) {}

  // The connection was lost at `now`: the first attempt is due `initial` later.
  void lost(Micros now);
  // An attempt made at `now` failed: the next one is due after the doubled wait (at most
  // `maximum`), counted from `now`.
  void failed(Micros now);
  // An attempt succeeded: nothing is due until the next loss.
  void succeeded();

  bool pending() const { return pending_; }
  // When the next attempt is due (meaningful while pending()).
  Micros nextAttempt() const { return nextAttempt_; }
  // The wait that preceded the next attempt.
  Micros currentDelay() const { return delay_; }
  // Attempts that failed since the loss.
  int failures() const { return failures_; }
  const BackoffOptions& options() const { return options_; }

 private:
  static Micros ToMicros(std::chrono::milliseconds value) {
    return static_cast<Micros>(value.count()) * 1000;
  }

  BackoffOptions options_;
  bool pending_ = false;
  Micros nextAttempt_ = 0;
  Micros delay_ = 0;
  int failures_ = 0;
};

}  // namespace kavlo::pulse
