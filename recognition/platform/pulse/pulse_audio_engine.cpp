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
  if (const int error = connection_.connect(options); error != 0) {
    formatError_ = "Could not connect to the sound server: " + kavlo::pulse::ErrorText(error) + ".";
    return {};
  }
  kavlo::pulse::SourceInfo source;
  if (const int error = connection_.defaultSource(source); error != 0) {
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

Result<void> PulseAudioEngine::start() {
  if (stream_.isOpen()) return {};
  if (format_.sampleRate <= 0 || format_.channelCount == 0) {
    return makeError(formatError_.empty() ? "The microphone format is unknown." : formatError_);
  }
  if (!tap_ || format_.channelCount > PA_CHANNELS_MAX ||
      tapFormat_.channelCount != format_.channelCount ||
      tapFormat_.sampleRate != format_.sampleRate || accumulator_.framesPerBuffer() == 0) {
    return makeError("The microphone tap does not match the microphone format.");
  }
  if (!connection_.connected()) {
    return makeError("The connection to the sound server was lost before capture started.");
  }

  Result<void> opened;
  {
    kavlo::pulse::Connection::Lock lock(connection_);
    accumulator_.reset(accumulator_.framesPerBuffer(), format_.channelCount);
    opened = openStream(sourceName_.c_str());
    if (opened) opened = stream_.waitReady();
    if (opened) capturing_ = true;
  }
  if (!opened) {
    return makeError(
        "Could not open the microphone \"" + sourceName_ + "\": " + opened.error().message + ".",
        opened.error().code);
  }
  kavlo::pulse::ReconnectHooks hooks;
  hooks.lost = [this] { onConnectionLost(); };
  hooks.restored = [this] { onConnectionRestored(); };
  connection_.keepConnected(std::move(hooks));
  return {};
}

Result<void> PulseAudioEngine::openStream(const char* source) {
  kavlo::pulse::RecordStreamOptions options;
  options.name = "microphone";
  options.sampleFormat =
      pa_sample_spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(format_.sampleRate),
                     static_cast<uint8_t>(format_.channelCount)};
  // Small fragments: otherwise an idle source may hold data back in blocks of seconds.
  options.fragment = kFragment;
  options.timing = true;
  return stream_.open(source, options, {&PulseAudioEngine::onReadable, nullptr, this});
}

void PulseAudioEngine::onConnectionLost() {
  if (!capturing_) return;
  stream_.close();
  accumulator_.discardPartial();
}

void PulseAudioEngine::onConnectionRestored() {
  if (!capturing_ || stream_.isOpen()) return;
  // The microphone the restarted server offers now: its default source. A failure here leaves
  // capture off until the server goes away and comes back again.
  static_cast<void>(openStream(nullptr));
}

void PulseAudioEngine::stop() {
  {
    kavlo::pulse::Connection::Lock lock(connection_);
    capturing_ = false;
    stream_.close();
  }
  connection_.disconnect();
}

void PulseAudioEngine::onReadable(void* self) {
  static_cast<PulseAudioEngine*>(self)->readFragments();
}

void PulseAudioEngine::readFragments() {
  // A hole (no data for that stretch) reads as silence, so that buffers and sample times keep
  // following the source's time.
  stream_.read([this](const uint8_t* data, size_t bytes) {
    accumulator_.append(data, bytes,
                        [this](const GatheredBuffer& gathered) { deliverBuffer(gathered); });
  });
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
  if (pa_stream_get_latency(stream_.get(), &latency, &negative) == 0) {
    const double fragmentStart =
        now + (negative ? 1.0 : -1.0) * static_cast<double>(latency) * 1e-6;
    bufferEnd = fragmentStart + static_cast<double>(fragmentFramesBefore) / rate;
  }
  return bufferEnd - static_cast<double>(accumulator_.framesPerBuffer()) / rate;
}

}  // namespace kavlo::recognition::pulse
