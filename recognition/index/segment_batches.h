// The segments of an index rebuild, written on worker threads: batches of tracks go in, in
// order, and each becomes one segment file of its tracks' postings. A batch's segment depends on
// the batch alone, so the segments, and the index merged from them, are the same whatever the
// number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result/result.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/index/segment_merge.h"

namespace kavlo::recognition::index {

// Appends the postings a track's peaks file, under the given slot.
void appendTrackPostings(const PeakList& peaks, const FingerprintConfig& config, uint32_t slot,
                         std::vector<TrackPosting>& out);

class BatchSegmentWriter {
 public:
  struct Batch {
    std::string path;                // the segment file to make
    std::vector<uint32_t> trackIds;  // ascending
    std::vector<PeakList> peaks;     // of each track
  };
  struct Written {
    std::vector<int64_t> trackPostings;  // of each track
    uint64_t postings = 0;               // written out
  };

  // threads 0 or 1: each batch is written by submit itself.
  BatchSegmentWriter(const FingerprintConfig& config, uint64_t settingsDigest, unsigned threads);
  ~BatchSegmentWriter();
  BatchSegmentWriter(const BatchSegmentWriter&) = delete;
  BatchSegmentWriter& operator=(const BatchSegmentWriter&) = delete;

  // Queues a batch; blocks while as many batches as threads wait. Fails (queueing nothing) once
  // a batch has failed.
  Result<void> submit(Batch batch);
  // Waits for every batch queued: what each wrote, in the order submitted, or the error of the
  // first that failed.
  Result<std::vector<Written>> finish();

 private:
  struct Job {
    size_t index = 0;
    Batch batch;
  };
  Result<Written> write(const Batch& batch) const;
  void work();

  FingerprintConfig config_;
  uint64_t digest_ = 0;
  size_t capacity_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::vector<std::optional<Result<Written>>> results_;
  std::optional<Error> failure_;  // the first batch that failed
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kavlo::recognition::index
