// The streaming recogniser behind the recognition helper: a landmark-fingerprint session that
// matches microphone audio against a local catalog file.
//
// makeFingerprintSession starts a worker thread and, on a loader thread of its own, opens the
// catalog read-only through options.openCatalog (the index is read in place, so this is quick); the
// worker analyses audio once the index is there (buffers arriving before wait in the ring).
// Stopping the session never waits for the loader, so a catalog that is slow to open cannot hold up
// the helper's deadline. The capture thread hands buffers to matchStreamingBuffer, which only
// copies them into a ring allocated up front (a full ring drops the buffer and counts it). The
// worker downmixes, resamples, extracts landmarks and matches them against the index, and calls the
// delegate on the worker thread: didFindMatch about once a second of audio while a track is
// recognised, didNotFindMatch once every few seconds of audio that match nothing. Timing follows
// the audio given (its sample count), never the wall clock, so the same audio gives the same
// results at any feeding speed.
//
// A catalog that is missing or unreadable does not stop the session: it still consumes audio and
// every didNotFindMatch carries an error description that says so and names
// KAVLO_RECOGNITION_CATALOG.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result/result.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/posting.h"
#include "recognition/platform/streaming_session.h"

namespace kavlo::recognition {

// Opens the catalog at a path for reading (on the session's loader thread).
using CatalogOpener = std::function<Result<std::shared_ptr<const PostingLookup>>(
    const std::string& catalogPath, const FingerprintConfig& config)>;

struct FingerprintSessionOptions {
  // The catalog file; opened read-only. Empty means "no catalog" (every no-match carries an error).
  std::string catalogPath;
  // How the catalog is opened (the index read in place: index::openCatalogIndex).
  // Unset means no catalog can be opened.
  CatalogOpener openCatalog;
  // Capacity of the capture ring in seconds of audio at the first buffer's format; buffers that
  // do not fit are dropped and counted.
  double ringSeconds = 8.0;
  // When true, matchStreamingBuffer waits for ring space instead of dropping (never set this on a
  // real-time capture thread; the offline catalog tool uses it to stream files as fast as the
  // worker analyses them).
  bool blockWhenFull = false;
};

// Counters of one session, for diagnostics and benchmarks.
struct FingerprintSessionStats {
  int64_t framesReceived = 0;   // frames offered to matchStreamingBuffer
  int64_t framesDropped = 0;    // frames dropped because the ring was full or the format was bad
  int64_t evaluations = 0;      // window evaluations done by the worker
  double workerCpuSeconds = 0;  // worker CPU time spent analysing audio (thread CPU clock)
};

// A session that also lets its owner wait for the worker and read its counters.
class FingerprintSession : public StreamingSession {
 public:
  // Any thread. Blocks until every buffer handed over so far has been analysed and its results
  // delivered to the delegate.
  virtual void drain() = 0;
  // Any thread: the audio has ended. Waits for drain, then lets the worker analyse what its
  // pipeline still holds, evaluate once more and report a non-match if it never reported
  // anything. Buffers handed over afterwards are ignored.
  virtual void finish() = 0;
  // Any thread; does not block beyond a short copy.
  virtual FingerprintSessionStats stats() const = 0;
};

// Starts a session; never fails (a catalog problem is reported through didNotFindMatch). The
// delegate must outlive the session. Destroying the session stops its worker thread; the delegate
// gets no calls after the destructor returns. Called on any thread; does not block.
std::unique_ptr<StreamingSession> makeFingerprintSession(SessionDelegate& delegate,
                                                         const FingerprintSessionOptions& options);
// The same session with its owner's controls (drain, counters).
std::unique_ptr<FingerprintSession> openFingerprintSession(
    SessionDelegate& delegate, const FingerprintSessionOptions& options);

// The settings a recogniser reading index works with: config with the index's hashing, when the
// index knows it (a catalog's reader does), so that the catalog, not the build, decides.
FingerprintConfig sessionSettings(const FingerprintConfig& config, const PostingLookup& index);

// The catalog path the helper uses: $KAVLO_RECOGNITION_CATALOG when set and not empty, else
// $XDG_DATA_HOME/kavlo/recognition-catalog.sqlite, with XDG_DATA_HOME defaulting to
// ~/.local/share. Returns "" only when neither HOME nor XDG_DATA_HOME is known.
std::string catalogPathFromEnvironment();

}  // namespace kavlo::recognition
