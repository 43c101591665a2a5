// The IO queue on Linux: one thread of its own that runs the registered IO proc once per
// complete fragment of a FragmentRing, one call at a time, so that the level analysis never runs
// on the sound server client's loop thread and never waits on it.
//
// The thread is started with every blockable signal blocked (process signals go to the main
// thread). On the IO path it only waits on its semaphore, reads the ring and calls the proc.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <string>
#include <thread>

#include "system-audio/platform/device_tap.h"
#include "system-audio/platform/pulse/fragment_ring.h"

namespace kavlo::sysaudio::pulse {

class SerialIOQueue final : public IOQueue {
 public:
  explicit SerialIOQueue(std::string label);
  ~SerialIOQueue() override;  // detaches and joins the thread
  SerialIOQueue(const SerialIOQueue&) = delete;
  SerialIOQueue& operator=(const SerialIOQueue&) = delete;

  const std::string& label() const override { return label_; }
  // Posted by the ring's producer when a fragment is complete.
  sem_t* wakeSemaphore() { return &wake_; }

  // Main thread. From now on each complete fragment of ring runs proc(context, list) on the
  // queue's thread with one interleaved buffer of `channels` channels.
  void attach(FragmentRing* ring, uint32_t channels, IOProc proc, void* context);
  // Main thread. Returns once the proc is not running and will not run again.
  void detach();

 private:
  struct Attachment {
    FragmentRing* ring;
    uint32_t channels;
    IOProc proc;
    void* context;
  };
  void run();

  std::string label_;
  sem_t wake_;
  Attachment attachment_{};
  std::atomic<const Attachment*> attached_{nullptr};
  std::atomic<bool> busy_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kavlo::sysaudio::pulse
