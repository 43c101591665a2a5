// The JSON line channel: events out as single lines, commands in as parsed objects.
//
// Outward, every event becomes one compact JSON object followed by one line feed, handed to
// standard output in a single write under a lock, so that lines written from the main thread and
// from the command reader thread never interleave. An event that JSON cannot represent (a NaN or
// infinite number, text that is not valid UTF-8, a payload that is not an object) is dropped
// without a trace. Inward, a line is a command only when it parses as a JSON object.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "output/common/event_sink.h"
#include "output/platform/standard_streams.h"

namespace kavlo::output {

// The line for event (JSON text plus "\n"), or none when event cannot be written as JSON.
std::optional<std::string> encodeEventLine(const nlohmann::json& event);

// The command object held by line, or none when line is not JSON, is empty, or its top level is
// not an object. Whitespace around the value (including a trailing carriage return) is allowed.
// A NUL byte anywhere in the line, or arrays and objects nested deeper than 512 levels, make it
// no command (common/json/bounded_json.h).
std::optional<nlohmann::json> parseCommandLine(std::string_view line);

class JsonLineChannel : public EventSink {
 public:
  // output is shared so that a thread still running at process end never sees it destroyed.
  explicit JsonLineChannel(std::shared_ptr<ByteOutput> output) : output_(std::move(output)) {}
  // Any thread.
  void emit(const nlohmann::json& event) override;

 private:
  std::shared_ptr<ByteOutput> output_;
  std::mutex writeMutex_;  // guards the single write of each line to output_
};

}  // namespace kavlo::output
