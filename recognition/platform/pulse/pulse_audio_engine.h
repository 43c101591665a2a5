// The audio engine on a PulseAudio (or pipewire-pulse) sound server: a float32 record stream on
// the default source, at the source's own rate and channel count.
//
// The server delivers fragments of any size (about 10 ms each); the loop thread, which is the
// capture thread, gathers them into buffers of exactly the tap's size in storage allocated when
// the tap is installed, and calls the tap with each full buffer and its time stamp. Nothing on
// that path allocates, prints or waits for anything but the loop lock, which libpulse holds while
// it runs the callback.
//
// A sound server that goes away during capture (killed, restarted) is connected to anew with
// back-off (kavlo::pulse::Connection::keepConnected); the record stream is then opened again on
// the server's default source and the tap goes on receiving buffers, numbered on from the last
// one. Meanwhile the tap is not called, and nothing is written.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

#include "common/pulse/pulse_connection.h"
#include "common/pulse/record_stream.h"
#include "recognition/platform/audio_engine.h"
#include "recognition/platform/pulse/frame_accumulator.h"

namespace kavlo::recognition::pulse {

class PulseAudioEngine final : public AudioEngine {
 public:
  static constexpr std::chrono::milliseconds kFragment{10};

  PulseAudioEngine() = default;
  ~PulseAudioEngine() override;  // removeTap, stop

  AudioFormat inputFormat() override;
  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  Result<void> start() override;
  void removeTap() override;
  void stop() override;

 private:
  // Under the lock: a new record stream on the source (null: the server's default), connected
  // but not waited for.
  Result<void> openStream(const char* source);
  // Loop thread (ReconnectHooks).
  void onConnectionLost();
  void onConnectionRestored();
  static void onReadable(void* self);
  // Loop thread, lock held.
  void readFragments();
  void deliverBuffer(const GatheredBuffer& gathered);
  // The fragment being read holds that many frames before and after the buffer's end.
  double bufferStartHostSeconds(size_t fragmentFramesBefore, size_t fragmentFramesAfter);

  kavlo::pulse::Connection connection_;
  std::string sourceName_;
  std::string formatError_;  // why no format is known, when none is
  AudioFormat format_;
  kavlo::pulse::RecordStream stream_{connection_};
  bool capturing_ = false;  // between a successful start and stop; under the loop lock

  // Set on the main thread before start and cleared under the loop lock; read on the loop thread.
  TapBlock tap_;
  AudioFormat tapFormat_;
  FrameAccumulator accumulator_;  // storage allocated by installTap
};

}  // namespace kavlo::recognition::pulse
