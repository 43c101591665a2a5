#include "output/platform/ffmpeg/worker_threads.h"

#include <malloc.h>

#include <exception>

namespace kavlo::output::ffmpeg {

namespace {

constexpr int kMallocArenas = 2;
// Blocks of a picture's size and more (the pictures FFmpeg decodes outside the frame pool while
// probing a file, conversion buffers) are mapped on their own and go back to the system when
// freed. Left to itself the allocator raises this threshold to the largest block freed, after
// which such blocks come from an arena and its memory stays resident after they are freed.
constexpr int kMallocMapThreshold = 1 << 20;

}  // namespace

WorkerThreads::WorkerThreads() {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMallocMapThreshold);
}

WorkerThreads::~WorkerThreads() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

bool WorkerThreads::start(std::function<void()> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::list<Worker> done;
  std::lock_guard lock(mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished->load()) done.splice(done.end(), workers_, it);
    it = next;
  }
  // A finished thread has returned from its work; joining it is immediate.
  for (Worker& worker : done) worker.thread.join();
  try {
    workers_.push_back({std::thread([work = std::move(work), finished] {
                          try {
                            work();
                          } catch (...) {
                            // Out of memory in the middle of the work: it ends here, unfinished,
                            // rather than ending the process.
                          }
                          finished->store(true);
                        }),
                        finished});
  } catch (const std::exception&) {
    return false;  // no thread (or no memory) for it: the work never runs
  }
  return true;
}

size_t WorkerThreads::liveCount() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace kavlo::output::ffmpeg
