/*
 * Runs the helper from device setup to teardown: it taps the system output, wraps the tap in an
 * aggregate device, and attaches an IO callback that feeds a shared level record. The main thread
 * then publishes that record about 30 times a second until a signal sets keepRunning to 0. Step
 * names go to env.err, while errors, the ready line and the frames go to env.out. Each failing
 * step undoes what was made before it, newest device object first, and the level record is freed
 * only once no callback can reach it.
 */
#include "system-audio/helper.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "system-audio/output_text.h"

namespace kavlo::sysaudio {

std::atomic<int32_t> keepRunning{1};

extern "C" void HandleSignal(int) {
  keepRunning.store(0);
}

namespace {

constexpr double kPublishPeriodSeconds = 1.0 / 30.0;
constexpr double kSliceSeconds = 0.01;

void PrintStatusError(HelperEnvironment& env, const char* prefix, Status status) {
  PrintError(std::string(prefix) + StatusString(status), env.out);
}

// The context is the LevelState handed to createIOProcID, so that record must outlive the IO proc.
void IoCallback(void* context, const AudioBufferList* input) {
  UpdateState(static_cast<LevelState*>(context), input);
}

// Needs an initialized mutex that nobody holds or will lock again. std::free matches the
// allocation contract of allocateZeroed.
void FreeLevelState(LevelState* state) {
  pthread_mutex_destroy(&state->lock);
  std::free(state);
}

}  // namespace

bool GetDefaultSystemOutput(HelperEnvironment& env, AudioObjectID& device, std::string& uid) {
  const Status status = env.platform.defaultSystemOutputDevice(device);
  // Device 0 means there is no output device even when the status is 0, so that case fails too.
  // ReadObjectString reports its own error.
  if (status == 0 && device != 0) return ReadObjectString(env, device, uid);
  PrintStatusError(env, "default-output:", status);
  return false;
}

bool ReadObjectString(HelperEnvironment& env, AudioObjectID object, std::string& text) {
  std::optional<std::string> value;
  const Status status = env.platform.deviceUID(object, value);
  // A zero status without a value is also a failure; text is then left as it was.
  if (status == 0 && value.has_value()) {
    text = std::move(*value);
    return true;
  }
  PrintStatusError(env, "read-string:", status);
  return false;
}

bool GetTapFormat(HelperEnvironment& env, AudioObjectID tap, StreamDescription& format) {
  const Status status = env.platform.tapFormat(tap, format);
  if (status == 0) return true;
  PrintStatusError(env, "tap-format:", status);
  return false;
}

TapDescription MakeTapDescription(std::string uuid) {
  TapDescription description;
  description.stereoGlobal = true;
  description.excludedProcesses = {};
  description.name = "Kavlo System Audio";
  description.isPrivate = true;
  description.muteBehavior = 0;
  description.uuid = std::move(uuid);
  return description;
}

// The tap entry must carry the same UUID as the tap's description, as that is how the aggregate
// finds the tap. The output device appears twice, as the master and as the sole subdevice.
Dictionary MakeAggregateDescription(const std::string& aggregateUID, const std::string& outputUID,
                                    const std::string& tapUUID) {
  Dictionary tapEntry{{Key("uid"), PropertyValue::Text(tapUUID)},
                      {Key("drift"), PropertyValue::Boolean(true)}};
  Dictionary subdeviceEntry{{Key("uid"), PropertyValue::Text(outputUID)}};
  return Dictionary{
      {Key("name"), PropertyValue::Text("Kavlo System Audio")},
      {Key("uid"), PropertyValue::Text(aggregateUID)},
      {Key("master"), PropertyValue::Text(outputUID)},
      {Key("private"), PropertyValue::Boolean(true)},
      {Key("stacked"), PropertyValue::Boolean(false)},
      {Key("tapautostart"), PropertyValue::Boolean(true)},
      {Key("subdevices"), PropertyValue::List({std::move(subdeviceEntry)})},
      {Key("taps"), PropertyValue::List({std::move(tapEntry)})},
  };
}

void RunPublishLoop(HelperEnvironment& env, LevelState* state) {
  // Due immediately, so the first pass publishes without waiting.
  double nextPublish = env.runLoop.now();
  while (keepRunning.load() != 0) {
    if (nextPublish - env.runLoop.now() <= 0) {
      PublishFrame(state, env.out);
      // Counted from now and not from the missed due time, so a late pass shifts the schedule
      // instead of causing a burst of frames.
      nextPublish = env.runLoop.now() + kPublishPeriodSeconds;
    }
    // A slice of 10 ms, ended early at the next publish time so that frames keep 1/30 s apart.
    const double now = env.runLoop.now();
    // After a publish at 0 s the waits end near 0.010, 0.020, 0.030 and then 0.0333 rather than
    // 0.040. The short slices also bound how long a signal goes unnoticed.
    env.runLoop.runUntil(std::min(now + kSliceSeconds, nextPublish));
  }
}

int RunSystemAudioHelper(HelperEnvironment& env) {
  DeviceTapPlatform& platform = env.platform;

  PrintDiagnostic("default-output", env.err);
  AudioObjectID outputDevice = 0;
  std::string outputUID;
  if (!GetDefaultSystemOutput(env, outputDevice, outputUID)) return 1;

  const TapDescription tapDescription = MakeTapDescription(platform.newUUIDString());

  PrintDiagnostic("create-tap", env.err);
  AudioObjectID tap = 0;
  if (const Status status = platform.createProcessTap(tapDescription, tap); status != 0) {
    PrintStatusError(env, "create-tap:", status);
    return 1;
  }

  // A new UUID per run keeps this device's UID distinct from that of another run.
  const std::string aggregateUID = env.productId + ".system-audio." + platform.newUUIDString();
  const Dictionary aggregateDescription =
      MakeAggregateDescription(aggregateUID, outputUID, tapDescription.uuid);

  PrintDiagnostic("create-aggregate", env.err);
  AudioObjectID aggregate = 0;
  if (const Status status = platform.createAggregateDevice(aggregateDescription, aggregate);
      status != 0) {
    PrintStatusError(env, "create-aggregate:", status);
    platform.destroyProcessTap(tap);
    return 1;
  }

  auto* state = static_cast<LevelState*>(env.allocateZeroed(1, sizeof(LevelState)));
  if (state == nullptr) {
    PrintError("allocation", env.out);
    platform.destroyAggregateDevice(aggregate);
    platform.destroyProcessTap(tap);
    return 1;
  }
  // Must come before the IO proc exists, because UpdateState locks this mutex.
  pthread_mutex_init(&state->lock, nullptr);

  // Usable from here on, when the aggregate, the tap and the record all exist. A caller that has
  // also created the IO proc must destroy that first.
  auto undoThroughRecord = [&] {
    platform.destroyAggregateDevice(aggregate);
    platform.destroyProcessTap(tap);
    FreeLevelState(state);
  };

  PrintDiagnostic("get-format", env.err);
  if (!GetTapFormat(env, tap, state->format)) {
    undoThroughRecord();
    return 1;
  }

  // Released when this function returns, after the IO proc is gone.
  const std::unique_ptr<IOQueue> ioQueue =
      platform.createSerialQueue(env.productId + ".system-audio");

  PrintDiagnostic("create-io", env.err);
  IOProcID ioProc = 0;
  if (const Status status =
          platform.createIOProcID(aggregate, *ioQueue, &IoCallback, state, ioProc);
      status != 0) {
    PrintStatusError(env, "create-io:", status);
    undoThroughRecord();
    return 1;
  }

  PrintDiagnostic("start", env.err);
  if (const Status status = platform.start(aggregate, ioProc); status != 0) {
    PrintStatusError(env, "start:", status);
    platform.destroyIOProcID(aggregate, ioProc);
    undoThroughRecord();
    return 1;
  }

  PrintDiagnostic("ready", env.err);
  // Written only after the start succeeded and before the loop, so a reader sees the format ahead
  // of any frame.
  std::fprintf(env.out, "{\"type\":\"ready\",\"sampleRate\":%.0f,\"channels\":%u}\n",
               state->format.sampleRate, static_cast<unsigned>(state->format.channelsPerFrame));

  RunPublishLoop(env, state);

  // Stopping and removing the IO proc comes first, because the callback writes through state,
  // which is freed last.
  platform.stop(aggregate, ioProc);
  platform.destroyIOProcID(aggregate, ioProc);
  platform.destroyAggregateDevice(aggregate);
  platform.destroyProcessTap(tap);
  FreeLevelState(state);
  return 0;
}

}  // namespace kavlo::sysaudio
