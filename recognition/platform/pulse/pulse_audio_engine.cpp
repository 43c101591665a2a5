#include "recognition/platform/pulse/pulse_audio_engine.h"

#include <time.h>

namespace kavlo::recognition::pulse {
namespace {

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

PulseAudioEngine::~PulseAudioEngine() {
  removeTap();
  stop();
}

AudioFormat PulseAudioEngine::inputFormat() {
  if (format_.sampleRate > 0) return format_;
  kavlo::pulse::ConnectOptions options;
  options.clientName = "kavlo-shazamkit-helper";
  options.timeout = kStepTimeout;
  if (const int error = connection_.connect(options); error != 0) {
    formatError_ = "Could not connect to the sound server: " + kavlo::pulse::ErrorText(error) + ".";
    return {};
  }
  kavlo::pulse::SourceInfo source;
  if (const int error = connection_.defaultSource(source, kStepTimeout); error != 0) {
    formatError_ = error == PA_ERR_NOENTITY
                       ? std::string("The sound server has no microphone (no default source).")
                       : "Could not find the microphone: " + kavlo::pulse::ErrorText(error) + ".";
    return {};
  }
  if (source.sampleRate == 0 || source.channels == 0) {
    formatError_ = "The microphone \"" + source.name + "\" reports no usable format.";
    return {};
  }
  sourceName_ = source.name;
  format_ = AudioFormat{static_cast<double>(source.sampleRate), source.channels};
  return format_;
}

void PulseAudioEngine::installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
  removeTap();
  kavlo::pulse::Connection::Lock lock(connection_);
  tapFormat_ = format;
  accumulator_.reset(bufferSize, format.channelCount);
  tap_ = std::move(block);
}

void PulseAudioEngine::removeTap() {
  TapBlock released;
  {
    kavlo::pulse::Connection::Lock lock(connection_);
    released = std::move(tap_);
    tap_ = nullptr;
  }
}

std::optional<EngineError> PulseAudioEngine::start() {
  if (stream_ != nullptr) return std::nullopt;
  if (format_.sampleRate <= 0 || format_.channelCount == 0) {
    return EngineError{formatError_.empty() ? "The microphone format is unknown." : formatError_};
  }
  if (!tap_ || format_.channelCount > PA_CHANNELS_MAX ||
      tapFormat_.channelCount != format_.channelCount ||
      tapFormat_.sampleRate != format_.sampleRate || accumulator_.framesPerBuffer() == 0) {
    return EngineError{"The microphone tap does not match the microphone format."};
  }
  if (!connection_.connected()) {
    return EngineError{"The connection to the sound server was lost before capture started."};
  }

  int error = 0;
  {
    kavlo::pulse::Connection::Lock lock(connection_);
    accumulator_.reset(accumulator_.framesPerBuffer(), format_.channelCount);
    error = openStream(sourceName_.c_str());
    if (error == 0) {
      error = connection_.waitForStream(stream_, kStepTimeout, PA_ERR_NOENTITY);
    }
    if (error == 0) {
      capturing_ = true;
    } else {
      releaseStream();
    }
  }
  if (error != 0) {
    return EngineError{"Could not open the microphone \"" + sourceName_ +
                       "\": " + kavlo::pulse::ErrorText(error) + "."};
  }
  kavlo::pulse::ReconnectHooks hooks;
  hooks.lost = [this] { onConnectionLost(); };
  hooks.restored = [this] { onConnectionRestored(); };
  connection_.keepConnected(std::move(hooks));
  return std::nullopt;
}

int PulseAudioEngine::openStream(const char* source) {
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(format_.sampleRate),
                                    static_cast<uint8_t>(format_.channelCount)};
  stream_ = pa_stream_new(connection_.context(), "microphone", &sampleFormat, nullptr);
  if (stream_ == nullptr) {
    const int error = connection_.lastError();
    return error != 0 ? error : PA_ERR_INTERNAL;
  }
  pa_stream_set_state_callback(stream_, &PulseAudioEngine::onStreamState, this);
  pa_stream_set_read_callback(stream_, &PulseAudioEngine::onRead, this);

  // Small fragments with latency adjustment: otherwise an idle source may hold data back in
  // blocks of seconds.
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.fragsize =
      static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMilliseconds * 1000, &sampleFormat));
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_record(stream_, source, &attributes, flags) < 0) {
    const int error = connection_.lastError();
    releaseStream();
    return error != 0 ? error : PA_ERR_UNKNOWN;
  }
  return 0;
}

void PulseAudioEngine::releaseStream() {
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseAudioEngine::onConnectionLost() {
  if (!capturing_) return;
  releaseStream();
  accumulator_.discardPartial();
}

void PulseAudioEngine::onConnectionRestored() {
  if (!capturing_ || stream_ != nullptr) return;
  // The microphone the restarted server offers now: its default source. A failure here leaves
  // capture off until the server goes away and comes back again.
  openStream(nullptr);
}

void PulseAudioEngine::stop() {
  {
    kavlo::pulse::Connection::Lock lock(connection_);
    capturing_ = false;
    releaseStream();
  }
  connection_.disconnect();
}

void PulseAudioEngine::onStreamState(pa_stream*, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  pa_threaded_mainloop_signal(engine->connection_.mainloop(), 0);
}

void PulseAudioEngine::onRead(pa_stream*, size_t, void* self) {
  static_cast<PulseAudioEngine*>(self)->readFragments();
}

void PulseAudioEngine::readFragments() {
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (no data for that stretch) reads as silence, so that buffers and sample times keep
    // following the source's time.
    accumulator_.append(static_cast<const uint8_t*>(data), bytes,
                        [this](const GatheredBuffer& gathered) { deliverBuffer(gathered); });
    pa_stream_drop(stream_);
  }
}

void PulseAudioEngine::deliverBuffer(const GatheredBuffer& gathered) {
  const AudioBufferView view{gathered.samples, accumulator_.framesPerBuffer(), format_.channelCount,
                             format_.sampleRate};
  AudioTimeStamp time;
  time.sampleTimeValid = true;
  time.sampleTime = gathered.firstFrame;
  time.hostTimeValid = true;
  time.hostTimeSeconds =
      bufferStartHostSeconds(gathered.fragmentFramesBefore, gathered.fragmentFramesAfter);
  if (tap_) tap_(view, time);
}

// When the buffer's first frame was captured. The stream's latency is the age of the frame at
// the read position, which is the first frame of the fragment being read (it is dropped only
// after it has been gathered); the buffer ends fragmentFramesBefore frames into that fragment.
// Without timing information yet, the fragment's last frame is taken to be just captured.
double PulseAudioEngine::bufferStartHostSeconds(size_t fragmentFramesBefore,
                                                size_t fragmentFramesAfter) {
  const double now = monotonicSeconds();
  const double rate = format_.sampleRate;
  double bufferEnd = now - static_cast<double>(fragmentFramesAfter) / rate;
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &latency, &negative) == 0) {
    const double fragmentStart =
        now + (negative ? 1.0 : -1.0) * static_cast<double>(latency) * 1e-6;
    bufferEnd = fragmentStart + static_cast<double>(fragmentFramesBefore) / rate;
  }
  return bufferEnd - static_cast<double>(accumulator_.framesPerBuffer()) / rate;
}

}  // namespace kavlo::recognition::pulse
