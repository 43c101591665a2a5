/*
 * Turns batches of track peaks into segment files, on a pool of workers or, when there is no pool,
 * inside submit. A submitted batch takes the next place in results_ and waits in queue_; a worker
 * writes it without holding the lock and stores the outcome at that place, so finish returns
 * results in submission order. One mutex guards the queue, the results and the failure, and one
 * condition variable wakes submitters, workers and finish alike.
 */
#include "recognition/index/segment_batches.h"

#include "recognition/fingerprint/reference_postings.h"
#include "recognition/index/posix/index_files.h"

namespace kavlo::recognition::index {

void appendTrackPostings(const PeakList& peaks, const FingerprintConfig& config, uint32_t slot,
                         std::vector<TrackPosting>& out) {
  std::vector<Posting> postings;
  referencePostings(peaks, config, postings);
  out.reserve(out.size() + postings.size());
  for (const Posting& p : postings) out.push_back(TrackPosting{p.hash, slot, p.value});
}

BatchSegmentWriter::BatchSegmentWriter(const FingerprintConfig& config, uint64_t settingsDigest,
                                       unsigned threads)
    : config_(config), digest_(settingsDigest), capacity_(std::max(1u, threads)) {
  if (threads <= 1) return;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

// Workers leave only once the queue is empty, so batches still queued are written, or skipped
// after a failure, before the joins return. closing_ is set under the lock so that a worker about
// to wait cannot miss it.
BatchSegmentWriter::~BatchSegmentWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Result<BatchSegmentWriter::Written> BatchSegmentWriter::write(const Batch& batch) const {
  std::vector<TrackPosting> postings;
  Written written;
  for (size_t slot = 0; slot < batch.peaks.size(); ++slot) {
    // The growth of the shared vector is this track's count; it has to be taken here, before
    // writeSegment sorts all tracks' postings together.
    const size_t before = postings.size();
    appendTrackPostings(batch.peaks[slot], config_, uint32_t(slot), postings);
    written.trackPostings.push_back(int64_t(postings.size() - before));
  }
  Result<std::unique_ptr<NewFile>> file = NewFile::create(batch.path);
  if (!file) return file.error();
  Result<uint64_t> count = writeSegment(postings, batch.trackIds, digest_, **file);
  if (!count) return count.error();
  if (Result<void> placed = (*file)->commit(); !placed) return placed.error();
  written.postings = *count;
  return written;
}

void BatchSegmentWriter::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();  // room in the queue
    // After a failure the remaining jobs are not written but still get a result, because finish
    // waits until every place in results_ is filled.
    const bool skip = failure_.has_value();
    lock.unlock();
    std::optional<Result<Written>> result;
    if (skip) {
      result.emplace(makeError("an earlier batch failed"));
    } else {
      result.emplace(write(job.batch));
    }
    job.batch = Batch{};  // free the peaks before taking the lock
    lock.lock();
    if (!*result && !skip && !failure_) failure_ = result->error();
    // Indexed under the lock, since submit may be growing the vector meanwhile.
    results_[job.index] = std::move(result);
    changed_.notify_all();
  }
}

Result<void> BatchSegmentWriter::submit(Batch batch) {
  if (threads_.empty()) {
    Result<Written> written = write(batch);
    if (!written) return written.error();
    results_.emplace_back(std::move(written));
    return {};
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return failure_ || queue_.size() < capacity_; });
  if (failure_) return *failure_;
  // The job's index is the place added on the next line; both happen under one lock, so a worker
  // finds its place there.
  queue_.push_back(Job{results_.size(), std::move(batch)});
  results_.emplace_back();
  changed_.notify_all();
  return {};
}

Result<std::vector<BatchSegmentWriter::Written>> BatchSegmentWriter::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] {
    if (!queue_.empty()) return false;
    for (const auto& r : results_) {
      if (!r) return false;
    }
    return true;
  });
  if (failure_) return *failure_;
  std::vector<Written> out;
  for (auto& r : results_) {
    if (!*r) return r->error();
    out.push_back(std::move(**r));
  }
  results_.clear();
  return out;
}

}  // namespace kavlo::recognition::index
