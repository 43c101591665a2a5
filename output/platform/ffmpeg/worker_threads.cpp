#include "output/platform/ffmpeg/worker_threads.h"

namespace kavlo::output::ffmpeg {

WorkerThreads::~WorkerThreads() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

void WorkerThreads::start(std::function<void()> work) {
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
  workers_.push_back({std::thread([work = std::move(work), finished] {
                        work();
                        finished->store(true);
                      }),
                      finished});
}

size_t WorkerThreads::liveCount() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace kavlo::output::ffmpeg
