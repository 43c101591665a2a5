#include "recognition/fingerprint/fingerprint_session.h"

#include <atomic>
#include <thread>
#include <vector>

#include "recognition/fingerprint/audio_ring.h"
#include "recognition/fingerprint/catalog_store.h"
#include "recognition/fingerprint/fingerprint_config.h"

namespace kavlo::recognition {
namespace {

constexpr double kRingReferenceRate = 48000.0;
constexpr uint32_t kRingReferenceChannels = 2;
constexpr size_t kWorkerChunkSamples = 16384;

class Session final : public FingerprintSession {
 public:
  Session(SessionDelegate& delegate, const FingerprintSessionOptions& options)
      : delegate_(delegate),
        options_(options),
        ring_(size_t(std::max(options.ringSeconds, 0.5) * kRingReferenceRate *
                     kRingReferenceChannels)) {
    std::string error;
    auto store = CatalogStore::openReadOnly(options.catalogPath, config_, error);
    if (!store) {
      catalogError_ = "The recognition catalog is not usable (" + error +
                      "); set KAVLO_RECOGNITION_CATALOG to a catalog made with "
                      "kavlo-recognition-catalog.";
    }
    chunk_.resize(kWorkerChunkSamples);
    worker_ = std::thread([this] { run(); });
  }

  ~Session() override {
    stop_.store(true, std::memory_order_release);
    ring_.stopWaiting();
    ring_.wake();
    worker_.join();
  }

  void matchStreamingBuffer(const AudioBufferView& buffer, const AudioTimeStamp&) override {
    ring_.push(buffer.samples, buffer.frameCount, buffer.channelCount, buffer.sampleRate,
               options_.blockWhenFull);
  }

  void drain() override {
    const uint64_t target = ring_.writeCount();
    for (;;) {
      const uint64_t done = processed_.load(std::memory_order_acquire);
      if (done >= target) return;
      ring_.wake();
      processed_.wait(done, std::memory_order_acquire);
    }
  }

  FingerprintSessionStats stats() const override {
    FingerprintSessionStats s;
    s.framesReceived = ring_.framesReceived();
    s.framesDropped = ring_.framesDropped();
    return s;
  }

 private:
  void run() {
    while (!stop_.load(std::memory_order_acquire)) {
      const uint32_t signal = ring_.dataSignal();
      const size_t count = ring_.pop(chunk_.data(), chunk_.size());
      if (count > 0) {
        consume(count);
        processed_.fetch_add(count, std::memory_order_acq_rel);
        processed_.notify_all();
        continue;
      }
      ring_.waitForData(signal);
    }
  }

  void consume(size_t sampleCount) {
    const uint32_t channels = ring_.channelCount();
    const double rate = ring_.sampleRate();
    audioFrames_ += int64_t(sampleCount / channels);
    const double seconds = double(audioFrames_) / rate;
    if (seconds - lastReportSeconds_ >= config_.noMatchSeconds) {
      lastReportSeconds_ = seconds;
      delegate_.didNotFindMatch(catalogError_.empty() ? std::nullopt
                                                      : std::optional<std::string>(catalogError_));
    }
  }

  SessionDelegate& delegate_;
  FingerprintSessionOptions options_;
  FingerprintConfig config_;
  AudioRing ring_;
  std::string catalogError_;
  std::vector<float> chunk_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> processed_{0};
  int64_t audioFrames_ = 0;
  double lastReportSeconds_ = 0;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<FingerprintSession> openFingerprintSession(
    SessionDelegate& delegate, const FingerprintSessionOptions& options) {
  return std::make_unique<Session>(delegate, options);
}

std::unique_ptr<StreamingSession> makeFingerprintSession(SessionDelegate& delegate,
                                                         const FingerprintSessionOptions& options) {
  return openFingerprintSession(delegate, options);
}

}  // namespace kavlo::recognition
