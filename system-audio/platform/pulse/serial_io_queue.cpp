#include "system-audio/platform/pulse/serial_io_queue.h"

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace kavlo::sysaudio::pulse {

SerialIOQueue::SerialIOQueue(std::string label) : label_(std::move(label)) {
  sem_init(&wake_, 0, 0);
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Thread names are limited to 15 bytes; the queue's full label stays in label().
  pthread_setname_np(thread_.native_handle(), "system-audio-io");
}

SerialIOQueue::~SerialIOQueue() {
  detach();
  stopping_.store(true);
  sem_post(&wake_);
  thread_.join();
  sem_destroy(&wake_);
}

void SerialIOQueue::attach(FragmentRing* ring, uint32_t channels, IOProc proc, void* context) {
  detach();
  attachment_ = Attachment{ring, channels, proc, context};
  attached_.store(&attachment_);
}

void SerialIOQueue::detach() {
  // Sequentially consistent: once busy_ reads false after the store below, any later pass of the
  // thread sees no attachment.
  attached_.store(nullptr);
  while (busy_.load()) std::this_thread::yield();
}

void SerialIOQueue::run() {
  for (;;) {
    while (sem_wait(&wake_) != 0) {
    }
    if (stopping_.load()) return;
    busy_.store(true);
    if (const Attachment* attachment = attached_.load()) {
      while (const uint8_t* fragment = attachment->ring->front()) {
        const AudioBuffer buffer{attachment->channels,
                                 static_cast<uint32_t>(attachment->ring->fragmentBytes()),
                                 fragment};
        const AudioBufferList list{1, &buffer};
        attachment->proc(attachment->context, &list);
        attachment->ring->pop();
      }
    }
    busy_.store(false);
  }
}

}  // namespace kavlo::sysaudio::pulse
