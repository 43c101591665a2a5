// The playback backend's worker threads (decode workers, asset loaders): started here, joined
// here. A finished thread is joined when the next one starts; the rest are joined when the pool
// is destroyed, so nothing the main thread does ever waits for a worker to end. Work handed to
// the pool must end by itself or through its own stop flag.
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

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  mutable std::mutex mutex_;
  std::list<Worker> workers_;  // guarded by mutex_
};

}  // namespace kavlo::output::ffmpeg
