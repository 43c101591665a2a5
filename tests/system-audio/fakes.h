// Fakes for the system audio helper's logic tests: a device-tap platform that records every call
// and fails the step a test asks it to, a virtual run-loop clock with scheduled events, and a
// memory stream that stands in for standard output or standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system-audio/platform/device_tap.h"
#include "system-audio/platform/run_loop.h"

namespace kavlo::sysaudio::testing {

class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  std::FILE* file() { return file_; }
  std::string text();
  std::vector<std::string> lines();

 private:
  std::FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

class FakeDeviceTap final : public DeviceTapPlatform {
 public:
  // What the platform answers; a non-zero status makes that operation fail.
  Status defaultDeviceStatus = 0;
  AudioObjectID defaultDevice = 41;
  Status uidStatus = 0;
  std::optional<std::string> uid = std::string("fake-output");
  Status createTapStatus = 0;
  Status createAggregateStatus = 0;
  Status tapFormatStatus = 0;
  StreamDescription format{48000, 0x6C70636D, 9, 8, 1, 8, 2, 32, 0};
  Status createIOStatus = 0;
  Status startStatus = 0;

  // What the logic did, in order ("createProcessTap", "destroyProcessTap 2", ...).
  std::vector<std::string> calls;
  // Called with each operation's name before it answers.
  std::function<void(const std::string&)> onCall;
  std::optional<TapDescription> tapDescription;
  std::optional<Dictionary> aggregateDescription;
  std::string queueLabel;
  IOProc proc = nullptr;
  void* procContext = nullptr;
  bool running = false;
  int uuids = 0;

  // Runs the registered IO proc as one IO cycle would; false when none may run now.
  bool deliver(const AudioBufferList* list);

  Status defaultSystemOutputDevice(AudioObjectID& device) override;
  Status deviceUID(AudioObjectID device, std::optional<std::string>& uid) override;
  Status createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
  Status destroyProcessTap(AudioObjectID tap) override;
  Status createAggregateDevice(const Dictionary& description, AudioObjectID& device) override;
  Status destroyAggregateDevice(AudioObjectID device) override;
  Status tapFormat(AudioObjectID tap, StreamDescription& format) override;
  std::unique_ptr<IOQueue> createSerialQueue(const std::string& label) override;
  Status createIOProcID(AudioObjectID device, IOQueue& queue, IOProc proc, void* context,
                        IOProcID& procId) override;
  Status destroyIOProcID(AudioObjectID device, IOProcID procId) override;
  Status start(AudioObjectID device, IOProcID procId) override;
  Status stop(AudioObjectID device, IOProcID procId) override;
  std::string newUUIDString() override;

  static constexpr AudioObjectID kTap = 2;
  static constexpr AudioObjectID kAggregate = 3;
  static constexpr IOProcID kProc = 4;

 private:
  void record(const std::string& call);
};

// Virtual seconds that move only when the logic waits; events run when the clock reaches them.
class FakeRunLoop final : public RunLoop {
 public:
  double now() override { return now_; }
  void runUntil(double until) override;
  void at(double time, std::function<void()> action);
  // Moves the clock on by this much at once (a pass that took long).
  void advance(double seconds) { now_ += seconds; }

  // The length of every wait asked for.
  std::vector<double> waits;
  // Called at the start of every wait, before the clock moves.
  std::function<void()> beforeWait;
  // The virtual time after which the fake stops the loop itself (a loop that never ends).
  double limit = 1000;

 private:
  double now_ = 100;
  std::multimap<double, std::function<void()>> events_;
};

}  // namespace kavlo::sysaudio::testing
