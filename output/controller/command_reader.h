// The command reader: a background thread that reads standard input line by line, parses each line
// and hands every command object to the main queue, in arrival order.
//
// A line that is not a JSON object (not JSON, empty, an array, a scalar) is answered from the
// reader thread with the "error" event "Invalid JSON command." and otherwise ignored. The end of
// input ends the reader and nothing else. The reader never looks inside a command, never touches
// controller state and never waits for a command to be applied; the handler it posts runs on the
// main thread and decides there whether anyone is still listening.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "output/common/event_sink.h"
#include "output/platform/run_loop.h"
#include "output/platform/standard_streams.h"

namespace kavlo::output {

class CommandReader {
 public:
  using CommandHandler = std::function<void(nlohmann::json command)>;

  CommandReader() = default;
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;
  // Waits for the reader thread to finish, which it does at the end of input. The program itself
  // never destroys its reader (the process ends while it may still be blocked reading).
  ~CommandReader();

  // Starts the thread and returns at once; call once, from the main thread. input and events are
  // shared with the thread; runLoop must outlive it. handler runs on the main thread, once per
  // command, in the order read.
  void start(std::shared_ptr<LineInput> input, std::shared_ptr<EventSink> events, RunLoop& runLoop,
             CommandHandler handler);
  bool isStarted() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace kavlo::output
