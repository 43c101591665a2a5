/*
 * A thread of its own blocks on input and turns each line into an error event, emitted from that
 * thread, or a run loop task that calls the handler.
 */
#include "output/controller/command_reader.h"

#include <pthread.h>

#include <utility>

#include "output/controller/json_line_channel.h"

namespace kavlo::output {
namespace {

void readCommands(const std::shared_ptr<LineInput>& input, const std::shared_ptr<EventSink>& events,
                  RunLoop& runLoop, const CommandReader::CommandHandler& handler) {
  while (std::optional<std::string> line = input->readLine()) {
    std::optional<nlohmann::json> command = parseCommandLine(*line);
    if (!command) {
      events->emit({{"event", "error"}, {"message", "Invalid JSON command."}});
      continue;
    }
    runLoop.post(
        [handler, command = std::move(*command)]() mutable { handler(std::move(command)); });
  }
}

}  // namespace

CommandReader::~CommandReader() {
  // Destroying a joinable std::thread terminates the process, so a started reader is joined; one
  // never started has nothing to wait for.
  if (thread_.joinable()) thread_.join();
}

void CommandReader::start(std::shared_ptr<LineInput> input, std::shared_ptr<EventSink> events,
                          RunLoop& runLoop, CommandHandler handler) {
  // Assigning to a joinable std::thread terminates the process too, so a repeated call is ignored.
  if (thread_.joinable()) return;
  thread_ = std::thread([input = std::move(input), events = std::move(events), &runLoop,
                         handler = std::move(handler)] {
    pthread_setname_np(pthread_self(), "kavlo-commands");
    readCommands(input, events, runLoop, handler);
  });
}

}  // namespace kavlo::output
