// The system audio helper's process logic: the setup steps with their diagnostics and error
// lines, the publish loop, and the teardown in reverse order of creation. main() (main.cpp) makes
// standard output unbuffered, installs HandleSignal for SIGTERM and SIGINT, and runs
// RunSystemAudioHelper on the real platform; the logic tests run it on a fake.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "system-audio/level_state.h"
#include "system-audio/platform/device_tap.h"
#include "system-audio/platform/run_loop.h"

namespace kavlo::sysaudio {

// 1 at start; HandleSignal sets it to 0. The publish loop reads it at the start of every pass.
extern std::atomic<int32_t> keepRunning;
static_assert(std::atomic<int32_t>::is_always_lock_free);

// Installed for SIGTERM and SIGINT: clears keepRunning and does nothing else.
extern "C" void HandleSignal(int signal);

struct HelperEnvironment {
  DeviceTapPlatform& platform;
  RunLoop& runLoop;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The product's reverse-DNS identifier: prefixes the aggregate device UID and the IO queue label.
  std::string productId;
  // Allocates the level record zero-filled (calloc's contract); freed with std::free.
  void* (*allocateZeroed)(size_t count, size_t size) = &std::calloc;
};

// Setup, publish loop until keepRunning is 0, teardown. Returns the exit status: 0 after a run
// ended by a signal, 1 when a setup step failed (its "error" line has been written).
int RunSystemAudioHelper(HelperEnvironment& env);

// The setup steps' platform reads; each writes its own "error" line on failure.
bool GetDefaultSystemOutput(HelperEnvironment& env, AudioObjectID& device, std::string& uid);
bool ReadObjectString(HelperEnvironment& env, AudioObjectID object, std::string& text);
bool GetTapFormat(HelperEnvironment& env, AudioObjectID tap, StreamDescription& format);

// The descriptions the helper builds.
TapDescription MakeTapDescription(std::string uuid);
Dictionary MakeAggregateDescription(const std::string& aggregateUID, const std::string& outputUID,
                                    const std::string& tapUUID);

// Publishes a frame at once, then each time 1/30 s has passed since the previous publish; waits
// in slices of at most 10 ms and looks at keepRunning at the start of every pass.
void RunPublishLoop(HelperEnvironment& env, LevelState* state);

}  // namespace kavlo::sysaudio
