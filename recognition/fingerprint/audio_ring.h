// Single-producer single-consumer ring of interleaved float samples between the capture thread
// and the recogniser's worker. All storage is allocated at construction; push never allocates,
// never locks and never waits (unless the owner asked for waiting, which only the offline tool
// does), and drops a whole buffer that does not fit, counting its frames.
//
// The format (channel count, sample rate) is fixed by the first buffer pushed; a later buffer in
// another format is dropped and counted too.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace kavlo::recognition {

class AudioRing {
 public:
  explicit AudioRing(size_t capacitySamples);

  // Producer thread. Returns false when the buffer was dropped.
  bool push(const float* samples, uint32_t frameCount, uint32_t channelCount, double sampleRate,
            bool waitForSpace);

  // Consumer thread. Copies up to maxSamples whole frames' samples into out and returns how many
  // samples it copied (a multiple of the channel count; 0 when empty or no format yet).
  size_t pop(float* out, size_t maxSamples);

  // Consumer thread: the data signal's value, to be read before pop; waitForData(value) then
  // blocks until a push or wake() happened after that reading.
  uint32_t dataSignal() const { return dataSignal_.load(std::memory_order_acquire); }
  void waitForData(uint32_t seenSignal) const { dataSignal_.wait(seenSignal); }
  // Any thread: wakes a consumer blocked in waitForData (used when stopping or draining).
  void wake() {
    dataSignal_.fetch_add(1, std::memory_order_acq_rel);
    dataSignal_.notify_all();
  }
  // Any thread: a producer waiting for space gives up and drops from now on.
  void stopWaiting() {
    stopped_.store(true, std::memory_order_release);
    spaceSignal_.fetch_add(1, std::memory_order_acq_rel);
    spaceSignal_.notify_all();
  }

  uint64_t writeCount() const { return written_.load(std::memory_order_acquire); }
  uint64_t readCount() const { return read_.load(std::memory_order_acquire); }
  uint32_t channelCount() const { return channels_.load(std::memory_order_acquire); }
  double sampleRate() const { return rate_.load(std::memory_order_acquire); }
  int64_t framesDropped() const { return droppedFrames_.load(std::memory_order_relaxed); }
  int64_t framesReceived() const { return receivedFrames_.load(std::memory_order_relaxed); }

 private:
  std::vector<float> storage_;
  std::atomic<uint64_t> written_{0};  // samples ever written (producer)
  std::atomic<uint64_t> read_{0};     // samples ever read (consumer)
  std::atomic<uint32_t> channels_{0};
  std::atomic<double> rate_{0};
  std::atomic<int64_t> droppedFrames_{0};
  std::atomic<int64_t> receivedFrames_{0};
  std::atomic<uint32_t> dataSignal_{0};   // bumped by every push and wake
  std::atomic<uint32_t> spaceSignal_{0};  // bumped by every pop and stopWaiting
  std::atomic<bool> stopped_{false};
};

}  // namespace kavlo::recognition
