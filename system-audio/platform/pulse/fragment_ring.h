// A single-producer single-consumer ring of fixed-size audio fragments, allocated once.
//
// The producer (the sound server client's loop thread) appends captured bytes in whatever chunk
// sizes the server hands over; every time a fragment is complete it becomes visible to the
// consumer (the serial IO thread) and `wake` is posted. When the consumer falls behind and every
// slot is full, new bytes are dropped and counted instead of blocking. Neither side allocates,
// locks or makes a system call apart from sem_post on the producer side.
#pragma once

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kavlo::sysaudio::pulse {

class FragmentRing {
 public:
  FragmentRing(size_t fragmentBytes, size_t slots, sem_t* wake)
      : fragmentBytes_(fragmentBytes),
        slots_(slots),
        storage_(new uint8_t[fragmentBytes * slots]),
        wake_(wake) {}

  size_t fragmentBytes() const { return fragmentBytes_; }

  // Producer only. Appends bytes; completes and publishes as many fragments as they fill.
  void write(const uint8_t* data, size_t size) {
    while (size > 0) {
      const uint64_t head = head_.load(std::memory_order_relaxed);
      if (head - tail_.load(std::memory_order_acquire) >= slots_) {
        droppedBytes_.fetch_add(size, std::memory_order_relaxed);
        return;
      }
      uint8_t* slot = storage_.get() + (head % slots_) * fragmentBytes_;
      const size_t take = std::min(size, fragmentBytes_ - fill_);
      std::memcpy(slot + fill_, data, take);
      fill_ += take;
      data += take;
      size -= take;
      if (fill_ == fragmentBytes_) {
        fill_ = 0;
        head_.store(head + 1, std::memory_order_release);
        if (wake_ != nullptr) sem_post(wake_);
      }
    }
  }

  // Producer side only: forgets a partly filled fragment (complete ones stay queued).
  void discardPartial() { fill_ = 0; }

  // Consumer only: the oldest complete fragment, or null.
  const uint8_t* front() const {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return nullptr;
    return storage_.get() + (tail % slots_) * fragmentBytes_;
  }
  // Consumer only: releases the fragment front() returned.
  void pop() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  uint64_t droppedBytes() const { return droppedBytes_.load(std::memory_order_relaxed); }

 private:
  const size_t fragmentBytes_;
  const size_t slots_;
  std::unique_ptr<uint8_t[]> storage_;
  sem_t* wake_;
  size_t fill_ = 0;  // producer's bytes in the fragment being filled
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> droppedBytes_{0};
};

}  // namespace kavlo::sysaudio::pulse
