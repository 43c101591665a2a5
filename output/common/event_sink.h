// Where the output helper's events go: one JSON object per event, written as one line by the
// controller's JSON line channel.
//
// Decks and the asset preparation write their events ("cadence", "prepared", "prepare-error")
// through this, as the controller does its own.
#pragma once

#include <nlohmann/json.hpp>

namespace kavlo::output {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Writes event (a JSON object holding "event") as one line, or nothing when it cannot be written
  // as JSON (a NaN or infinite number, text that is not UTF-8). Any thread; the single write is
  // serialised with every other emit. Never reports failure.
  virtual void emit(const nlohmann::json& event) = 0;
};

}  // namespace kavlo::output
