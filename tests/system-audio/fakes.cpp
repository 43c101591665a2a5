/*
 * Replaces the audio platform, the clock and the output streams, so the helper's logic runs
 * without sound hardware or real waiting. Device operations log themselves first, which may run a
 * test's hook, and then answer as the test arranged; registering, starting, stopping and
 * destroying the IO proc decide whether deliver() may call it. The run loop runs scheduled events
 * from inside a wait, moving virtual time up to each one.
 */
#include "fakes.h"

#include <sstream>

#include "system-audio/helper.h"

namespace kavlo::sysaudio::testing {

CapturedStream::CapturedStream() {
  file_ = open_memstream(&buffer_, &size_);
}

CapturedStream::~CapturedStream() {
  // The stream may still update buffer_ while closing, so the buffer is freed only afterwards.
  std::fclose(file_);
  std::free(buffer_);
}

std::string CapturedStream::text() {
  // A memory stream brings buffer_ and size_ up to date only on a flush or close.
  std::fflush(file_);
  return std::string(buffer_, size_);
}

std::vector<std::string> CapturedStream::lines() {
  std::vector<std::string> result;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

namespace {

class FakeQueue final : public IOQueue {
 public:
  FakeQueue(std::string label, std::vector<std::string>& calls)
      : label_(std::move(label)), calls_(calls) {}
  // Logs into the platform's own list, so the queue must be destroyed before the platform is.
  ~FakeQueue() override { calls_.push_back("releaseQueue"); }
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
  std::vector<std::string>& calls_;
};

}  // namespace

void FakeDeviceTap::record(const std::string& call) {
  calls.push_back(call);
  // Runs before the operation reads its status, so a hook can still change the answer to this very
  // call.
  if (onCall) onCall(call);
}

bool FakeDeviceTap::deliver(const AudioBufferList* list) {
  if (proc == nullptr || !running) return false;
  proc(procContext, list);
  return true;
}

Status FakeDeviceTap::defaultSystemOutputDevice(AudioObjectID& device) {
  record("defaultSystemOutputDevice");
  device = defaultDevice;
  return defaultDeviceStatus;
}

Status FakeDeviceTap::deviceUID(AudioObjectID device, std::optional<std::string>& out) {
  record("deviceUID " + std::to_string(device));
  // Set whatever the status is, so a test can pair success with a missing UID.
  out = uid;
  return uidStatus;
}

Status FakeDeviceTap::createProcessTap(const TapDescription& description, AudioObjectID& tap) {
  record("createProcessTap");
  // Kept even when the call is about to fail; tap, by contrast, is written only on success.
  tapDescription = description;
  if (createTapStatus != 0) return createTapStatus;
  tap = kTap;
  return 0;
}

Status FakeDeviceTap::destroyProcessTap(AudioObjectID tap) {
  record("destroyProcessTap " + std::to_string(tap));
  return 0;
}

Status FakeDeviceTap::createAggregateDevice(const Dictionary& description, AudioObjectID& device) {
  record("createAggregateDevice");
  aggregateDescription = description;
  if (createAggregateStatus != 0) return createAggregateStatus;
  device = kAggregate;
  return 0;
}

Status FakeDeviceTap::destroyAggregateDevice(AudioObjectID device) {
  record("destroyAggregateDevice " + std::to_string(device));
  return 0;
}

Status FakeDeviceTap::tapFormat(AudioObjectID tap, StreamDescription& out) {
  record("tapFormat " + std::to_string(tap));
  if (tapFormatStatus != 0) return tapFormatStatus;
  out = format;
  return 0;
}

std::unique_ptr<IOQueue> FakeDeviceTap::createSerialQueue(const std::string& label) {
  record("createSerialQueue");
  queueLabel = label;
  return std::make_unique<FakeQueue>(label, calls);
}

Status FakeDeviceTap::createIOProcID(AudioObjectID device, IOQueue& queue, IOProc ioProc,
                                     void* context, IOProcID& procId) {
  record("createIOProcID " + std::to_string(device) + " " + queue.label());
  if (createIOStatus != 0) return createIOStatus;
  proc = ioProc;
  procContext = context;
  procId = kProc;
  return 0;
}

Status FakeDeviceTap::destroyIOProcID(AudioObjectID device, IOProcID procId) {
  record("destroyIOProcID " + std::to_string(device) + " " + std::to_string(procId));
  proc = nullptr;
  procContext = nullptr;
  return 0;
}

Status FakeDeviceTap::start(AudioObjectID device, IOProcID procId) {
  record("start " + std::to_string(device) + " " + std::to_string(procId));
  if (startStatus != 0) return startStatus;
  running = true;
  return 0;
}

Status FakeDeviceTap::stop(AudioObjectID device, IOProcID procId) {
  record("stop " + std::to_string(device) + " " + std::to_string(procId));
  // The proc stays registered after a stop; destroyIOProcID is what clears it.
  running = false;
  return 0;
}

std::string FakeDeviceTap::newUUIDString() {
  char text[40];
  // A counter makes the UUIDs predictable: the first ends in 000000000001. The 36 characters and
  // the terminator fit in text.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++uuids);
  return text;
}

void FakeRunLoop::runUntil(double until) {
  if (beforeWait) beforeWait();
  waits.push_back(until - now_);
  // The front is looked up anew each round, so an event added by an action runs in this same wait
  // if it is due by then.
  while (!events_.empty() && events_.begin()->first <= until) {
    auto event = events_.begin();
    // An overdue event must not turn the clock back.
    now_ = std::max(now_, event->first);
    // Taken out of the map before it runs, so an action that waits again cannot run itself twice.
    auto action = std::move(event->second);
    events_.erase(event);
    action();
  }
  // An action may have advanced the clock past the deadline: an event at 100.005 that adds 0.2
  // leaves a wait until 100.01 at 100.205.
  now_ = std::max(now_, until);
  if (now_ > limit) keepRunning.store(0);
}

void FakeRunLoop::at(double time, std::function<void()> action) {
  // Events with equal times run in the order they were added.
  events_.emplace(time, std::move(action));
}

}  // namespace kavlo::sysaudio::testing
