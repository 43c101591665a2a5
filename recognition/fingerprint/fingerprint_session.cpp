/*
 * Runs recognition on a worker thread, apart from the thread that delivers audio. Incoming buffers
 * go into a ring; the worker waits for the catalog index, then pops chunks, feeds them to the
 * recogniser and passes its reports to the delegate. drain() and finish() block their caller until
 * the worker's atomic counters and flags show that the work is done, and are woken through a
 * progress counter. Destruction cancels the index wait, wakes the worker and joins it.
 */
#include "recognition/fingerprint/fingerprint_session.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "recognition/fingerprint/audio_ring.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/stream_recognizer.h"

namespace kavlo::recognition {
namespace {

// The ring holds ringSeconds of 48 kHz stereo; other formats get proportionally more or less.
constexpr double kRingReferenceRate = 48000.0;
constexpr uint32_t kRingReferenceChannels = 2;
constexpr size_t kWorkerChunkFrames = 4096;

// Counts only the calling thread's CPU time, so both readings of a difference must come from the
// same thread, and time asleep adds nothing.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Opens the catalog's index, or explains why it cannot.
std::shared_ptr<const PostingLookup> loadIndex(const FingerprintSessionOptions& options,
                                               const FingerprintConfig& config,
                                               std::string& error) {
  // Stands as the reason only when a path is set but no openCatalog function was given.
  std::string reason = "no catalog reader for " + options.catalogPath;
  if (options.catalogPath.empty()) {
    reason = "no catalog path (HOME is not set)";
  } else if (options.openCatalog) {
    Result<std::shared_ptr<const PostingLookup>> index =
        options.openCatalog(options.catalogPath, config);
    if (index) return *index;
    reason = index.error().message;
  }
  error = "Music recognition catalog unavailable: " + reason +
          ". Set KAVLO_RECOGNITION_CATALOG to a catalog made with kavlo-recognition-catalog.";
  return nullptr;
}

// The catalog's index, loaded on a thread of its own. Opening a catalog can take long (a large
// catalog, a slow or hung file system), and stopping the session must not wait for it: the
// session cancels the load and goes, and the loader finishes by itself and drops what it got.
class IndexLoad {
 public:
  static std::shared_ptr<IndexLoad> start(const FingerprintSessionOptions& options,
                                          const FingerprintConfig& config) {
    auto load = std::make_shared<IndexLoad>();
    // The detached thread owns copies of the options and config and a share of the load, so it
    // touches nothing of the session and may outlive it.
    std::thread([load, options, config] {
      std::string error;
      std::shared_ptr<const PostingLookup> index = loadIndex(options, config, error);
      // Locked only after loading has ended, so cancel() never waits for a slow catalog.
      std::lock_guard lock(load->mutex_);
      load->index_ = std::move(index);
      load->error_ = std::move(error);
      load->loaded_ = true;
      load->changed_.notify_all();
    }).detach();
    return load;
  }

  // Waits until the index has loaded (then sets index, or error when the catalog is unusable)
  // or the load was cancelled (then returns false).
  bool wait(std::shared_ptr<const PostingLookup>& index, std::string& error) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return loaded_ || cancelled_; });
    // Cancelling wins even when the index has loaded too. Otherwise the result is moved out, so
    // only one call can receive it.
    if (cancelled_) return false;
    index = std::move(index_);
    error = std::move(error_);
    return true;
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool loaded_ = false;                         // guarded by mutex_
  bool cancelled_ = false;                      // guarded by mutex_
  std::shared_ptr<const PostingLookup> index_;  // guarded by mutex_
  std::string error_;                           // guarded by mutex_
};

class Session final : public FingerprintSession {
 public:
  // The ring is sized in samples and holds at least half a second: 0.5 * 48000 * 2 = 48000. The
  // worker starts in the body, once every member it uses has been built.
  Session(SessionDelegate& delegate, const FingerprintSessionOptions& options)
      : delegate_(delegate),
        options_(options),
        ring_(size_t(std::max(options.ringSeconds, 0.5) * kRingReferenceRate *
                     kRingReferenceChannels)),
        indexLoad_(IndexLoad::start(options, config_)) {
    worker_ = std::thread([this] { run(); });
  }

  ~Session() override {
    // Set before the wake-ups, so that a worker roused from either wait finds it and leaves its
    // loop. Audio still in the ring is then not analysed. The join means this must not run on the
    // worker, that is, from within a delegate callback.
    stop_.store(true, std::memory_order_release);
    indexLoad_->cancel();
    ring_.stopWaiting();
    ring_.wake();
    worker_.join();
  }

  void matchStreamingBuffer(const AudioBufferView& buffer, const AudioTimeStamp&) override {
    ring_.push(buffer.samples, buffer.frameCount, buffer.channelCount, buffer.sampleRate,
               options_.blockWhenFull);
  }

  void drain() override {
    // Fixed on entry, so audio pushed later does not prolong the wait. Called from a delegate
    // callback this would never return, since processed_ advances only after the recogniser has
    // returned to the worker.
    const uint64_t target = ring_.writeCount();
    waitUntil([&] { return processed_.load(std::memory_order_acquire) >= target; });
  }

  void finish() override {
    // Everything pushed so far is analysed before the end is requested. finished_ is never reset,
    // so a second call waits only for the drain.
    drain();
    finishRequested_.store(true, std::memory_order_release);
    waitUntil([&] { return finished_.load(std::memory_order_acquire); });
  }

  FingerprintSessionStats stats() const override {
    std::lock_guard lock(statsMutex_);
    FingerprintSessionStats s = stats_;
    s.framesReceived = ring_.framesReceived();
    s.framesDropped = ring_.framesDropped();
    return s;
  }

 private:
  template <typename Done>
  void waitUntil(Done done) {
    while (!done()) {
      // Read before done() is checked again: if the worker moves on after that check, the counter
      // no longer equals seen and the wait returns at once, so no notification is lost.
      const uint32_t seen = progress_.load(std::memory_order_acquire);
      if (done()) return;
      // The worker may be asleep for lack of audio and would not otherwise notice a finish
      // request.
      ring_.wake();
      progress_.wait(seen, std::memory_order_acquire);
    }
  }

  // Call it after updating the state that waiters test, or they may wake, see the old state and
  // sleep again.
  void signalProgress() {
    progress_.fetch_add(1, std::memory_order_acq_rel);
    progress_.notify_all();
  }

  void run() {
    std::string error;
    std::shared_ptr<const PostingLookup> index;
    if (!indexLoad_->wait(index, error)) return;
    // The catalog's hashing, not the build's default, decides how the audio is looked up.
    const FingerprintConfig config = index ? sessionSettings(config_, *index) : config_;
    // After a failed load index is null and error is handed over instead. The loop runs all the
    // same, so audio is still consumed and drain() can end. The config above is worked out first
    // because index is moved away here.
    StreamRecognizer recognizer(config, std::move(index), error);
    std::vector<float> chunk;
    const auto sink = [this](const Report& report) { deliver(report); };
    while (!stop_.load(std::memory_order_acquire)) {
      // Taken before the pop, so that audio or a wake-up arriving after an empty pop differs from
      // what waitForData() is given.
      const uint32_t signal = ring_.dataSignal();
      // At least one, as the count is divided by it below.
      const uint32_t channels = std::max<uint32_t>(1, ring_.channelCount());
      // A whole number of frames: 4096 * 2 = 8192 samples for stereo.
      chunk.resize(kWorkerChunkFrames * channels);
      const size_t count = ring_.pop(chunk.data(), chunk.size());
      if (count > 0) {
        const double cpuBefore = threadCpuSeconds();
        recognizer.process(chunk.data(), count / channels, channels, ring_.sampleRate(), sink);
        // Recorded before processed_ advances, so stats() read after drain() include this chunk.
        noteWork(recognizer, cpuBefore);
        processed_.fetch_add(count, std::memory_order_acq_rel);
        signalProgress();
        continue;
      }
      // Reached only when the ring gave nothing, so queued audio goes first; the finished_ test
      // makes the recogniser finish only once.
      if (finishRequested_.load(std::memory_order_acquire) &&
          !finished_.load(std::memory_order_acquire)) {
        recognizer.finish(sink);
        finished_.store(true, std::memory_order_release);
        signalProgress();
        continue;
      }
      ring_.waitForData(signal);
    }
  }

  void noteWork(const StreamRecognizer& recognizer, double cpuBefore) {
    std::lock_guard lock(statsMutex_);
    stats_.evaluations = recognizer.evaluations();
    stats_.workerCpuSeconds += threadCpuSeconds() - cpuBefore;
  }

  // Runs on the worker, so a slow delegate holds up the analysis, and the delegate must outlive
  // the session.
  void deliver(const Report& report) {
    if (report.match) {
      delegate_.didFindMatch(*report.match);
    } else {
      delegate_.didNotFindMatch(report.noMatchError);
    }
  }

  SessionDelegate& delegate_;
  FingerprintSessionOptions options_;
  FingerprintConfig config_;
  AudioRing ring_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finishRequested_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> processed_{0};  // samples the worker has analysed
  std::atomic<uint32_t> progress_{0};   // bumped whenever the worker finished a step
  mutable std::mutex statsMutex_;
  FingerprintSessionStats stats_;  // guarded by statsMutex_
  // Declared after config_, which its initialiser reads.
  std::shared_ptr<IndexLoad> indexLoad_;
  std::thread worker_;
};

}  // namespace

FingerprintConfig sessionSettings(const FingerprintConfig& config, const PostingLookup& index) {
  FingerprintConfig settings = config;
  // An index that does not state its hashing leaves the config's own choice in force.
  if (const std::optional<bool> guided = index.guidedPairs()) settings.guidedPairs = *guided;
  return settings;
}

std::unique_ptr<FingerprintSession> openFingerprintSession(
    SessionDelegate& delegate, const FingerprintSessionOptions& options) {
  return std::make_unique<Session>(delegate, options);
}

std::unique_ptr<StreamingSession> makeFingerprintSession(SessionDelegate& delegate,
                                                         const FingerprintSessionOptions& options) {
  return openFingerprintSession(delegate, options);
}

}  // namespace kavlo::recognition
