// The playback backend's worker threads (decode workers, asset loaders): started here, joined
// here. A finished thread is joined when the next one starts; the rest are joined when the pool
// is destroyed, so nothing the main thread does ever waits for a worker to end. Work handed to
// the pool must end by itself or through its own stop flag.
//
// The decode workers started here also share one pool of picture buffers (framePool) and the
// decoders kept between items (decoderShelf), so that an item reuses the memory and the decoder
// of the items before it.
//
// The C library's allocator is limited to two arenas (from construction on): by default every
// decoder thread gets an arena of its own, and memory freed in one arena is not reused by the
// others, so items that come and go on new threads leave freed blocks scattered over many arenas
// (measured: 40 MB higher and a wider swing of resident memory in the soak benchmark).
//
// Any thread may start work; the destructor blocks until every thread has ended (it runs when
// the backend is torn down at the end of the process).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "output/platform/ffmpeg/decoder_shelf.h"
#include "output/platform/ffmpeg/frame_pool.h"

namespace kavlo::output::ffmpeg {

class WorkerThreads {
 public:
  WorkerThreads();
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs work on a new thread; false when no thread could be started (the work then never runs).
  // Work that throws ends there; the process goes on.
  bool start(std::function<void()> work);
  // Threads started and not yet joined (finished ones count until the next start).
  size_t liveCount() const;
  // The picture buffers of the decoders started here. Any thread; buffers it handed out stay
  // valid after it is gone.
  FramePool& framePool() { return framePool_; }
  // Decoders parked between items. Any thread; closed after every thread has ended.
  DecoderShelf& decoderShelf() { return decoderShelf_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  FramePool framePool_;
  DecoderShelf decoderShelf_;  // after the pool: its decoders are closed first
  mutable std::mutex mutex_;
  std::list<Worker> workers_;  // guarded by mutex_
};

}  // namespace kavlo::output::ffmpeg
