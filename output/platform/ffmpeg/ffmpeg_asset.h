// A prepared asset: the media file opened, probed and made ready to show, on a worker, ahead of
// playback.
//
// The first load request (or the first item made from the asset) starts the opening on one of
// the backend's workers: it opens and probes the file, opens a decoder for its video, decodes the
// first pictures from the start of the file (PreparedFrames) and finds the first keyframes; then
// both loads ("duration", "tracks") complete from the result, on the main thread through the run
// loop. Afterwards, with the same demuxer and decoder, the worker decodes the first pictures at
// each segment start asked for (the starts players used lately for the file, SegmentStarts, then
// those asked for with decodeAheadAt; a start whose loop head the backend keeps takes those
// pictures without decoding), then at each of those keyframes. The first item
// made from the asset takes over the opened demuxer and its decoder (the decoder through the
// backend's DecoderShelf, where its decode worker finds it); later items open the file again
// themselves (two decks cannot read one demuxer). Every item made from the asset shows the pictures
// decoded ahead at its first seek target when they cover it.
//
// Last, with nothing else to decode, the same worker makes the asset's intra-coded copy of the
// start of the file (intra_copy.h) until it is final; a head asked for meanwhile goes first, and
// an item taking the demuxer over ends it where it stands. Every item made from the asset decodes
// from the copy the starts it serves.
//
// Memory: the pictures within PreparedLimits (the keyframe heads only until the first item made
// from the asset has shown its start), the copy within IntraCopyLimits, and one decoder (its
// reference pictures) until an item takes it over. discardDecodedAhead (a newer "prepare"
// replaced this one) and the asset's end drop the pictures and the copy at once and close the
// decoder and demuxer on a worker.
//
// Failure texts are FFmpeg's own error descriptions. Main thread, except where a member of
// AssetLoad says otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/platform/ffmpeg/backend_context.h"
#include "output/platform/ffmpeg/intra_codec.h"
#include "output/platform/ffmpeg/intra_copy.h"
#include "output/platform/ffmpeg/media_source.h"
#include "output/platform/ffmpeg/prepared_frames.h"
#include "output/platform/playback_asset.h"

namespace kavlo::output::ffmpeg {

// Failure text of a load whose opening could not even start (no thread for it).
inline constexpr const char* kNoLoaderThreadMessage =
    "The media could not be loaded: no worker thread could be started.";

// What an asset decodes ahead with: the decoder settings the items' workers use (so that the
// first item's worker takes the asset's decoder over from the shelf), and the bound.
struct AheadSettings {
  int decoderThreads = 0;
  FramePool* pool = nullptr;      // outlives the asset's workers
  DecoderShelf* shelf = nullptr;  // outlives the asset's workers
  std::shared_ptr<std::atomic<uint64_t>> serials;
  PreparedLimits limits;
  IntraCopyLimits copyLimits;  // maxBytes 0: no copy
  std::shared_ptr<std::atomic<size_t>> copyTotal;
};

// The opening shared by the asset, its loader threads and the items' workers.
class AssetLoad : public std::enable_shared_from_this<AssetLoad> {
 public:
  AssetLoad(std::string path, AheadSettings settings);
  ~AssetLoad();
  AssetLoad(const AssetLoad&) = delete;
  AssetLoad& operator=(const AssetLoad&) = delete;

  // Loader thread: opens and probes, decodes the start of the file, posts every completion
  // waiting, then decodes the heads asked for meanwhile.
  void open(RunLoop& runLoop);
  // Ends the opening with result (open() does, or the asset when no loader could start) and posts
  // every completion waiting for it; decodingAhead: the caller goes on with decodeAhead(). Any
  // thread, once.
  void finish(RunLoop& runLoop, OpenResult result, std::unique_ptr<VideoDecoder> decoder = nullptr,
              bool decodingAhead = false);
  // Main thread: runs completion (through the run loop) once the opening is done.
  void whenLoaded(RunLoop& runLoop, AssetProperty property,
                  std::function<void(const AssetLoadResult&)> completion);

  // Main thread: asks for the first pictures at target to be decoded on a worker, once the file
  // is open. Ignored when a head already serves target, the bound is used up, the demuxer went
  // to an item or the asset was released.
  void requestHead(double target, WorkerThreads& threads);
  // Main thread: keeps frames (decoded elsewhere for target, e.g. a kept loop head) as a named
  // head, within the bound.
  void keepHead(double target, std::vector<DecodedFrame> frames);
  // Main thread: the demuxer and decoder go to the first item that claims them (true once).
  bool claimSource();
  // Whether the file is open with a video stream and its demuxer still waits for its claimant.
  bool sourceReady() const;
  // Decode worker: waits for the opening (giving up when stopRequested turns true). The
  // claimant takes the opened demuxer (and parks the decoder on the shelf for itself); anyone
  // else, or the claimant once the demuxer is gone, opens the file anew.
  OpenResult takeSource(const std::function<bool()>& stopRequested, bool claimed);
  // Main thread: the pictures to show from target on (empty when none are decoded for it).
  std::vector<DecodedFrame> framesFor(double target) const { return frames_.framesFor(target); }
  // Main thread: the claimant has been served; the keyframe heads go (only another item made
  // from the asset could still use them, and the named starts are the likely ones).
  void claimantServed();
  // Main thread: drops the pictures now, stops decoding ahead, and closes the decoder and the
  // demuxer on a worker (the items' own workers are not affected).
  void release(WorkerThreads& threads);

  const std::string& path() const { return path_; }
  const PreparedFrames& frames() const { return frames_; }
  // The intra-coded copy of the start of the file (any thread); null when none is made.
  const std::shared_ptr<IntraCopy>& copy() const { return copy_; }

 private:
  AssetLoadResult resultLocked(AssetProperty property) const;
  // The worker that set busy_ (the loader, or one started for a request): decodes the heads asked
  // for until none is left, then clears busy_.
  void decodeAhead();
  bool interruptedLocked() const { return released_ || handoverWanted_; }
  bool interrupted() const;
  bool copyWantedLocked() const { return copy_ != nullptr && !copy_->final(); }
  // The busy worker, nothing else left to decode: extends the copy until it is final or a head
  // is asked for (the next call goes on from there).
  void extendCopy(MediaSource& source, VideoDecoder& decoder);

  const std::string path_;
  const AheadSettings settings_;
  PreparedFrames frames_;
  const std::shared_ptr<IntraCopy> copy_;
  std::unique_ptr<IntraEncoder> encoder_;      // the busy worker's, while the copy is made
  std::unique_ptr<VideoDecoder> copyDecoder_;  // likewise
  mutable std::mutex mutex_;
  std::condition_variable done_;
  // Guarded by mutex_:
  bool finished_ = false;
  bool busy_ = false;  // a worker uses source_ and decoder_ (they stay in place meanwhile)
  bool claimed_ = false;
  bool handoverWanted_ = false;  // the claimant's worker waits for the demuxer
  bool released_ = false;
  std::unique_ptr<MediaSource> source_;    // until the claimant takes it
  std::unique_ptr<VideoDecoder> decoder_;  // likewise
  std::vector<double> pendingHeads_;       // segment starts named, not decoded yet
  std::vector<double> keyframes_;          // keyframes whose heads are not decoded yet
  bool opened_ = false;
  SourceInfo info_;
  std::string failure_;
  struct Waiting {
    AssetProperty property;
    std::function<void(const AssetLoadResult&)> completion;
  };
  std::vector<Waiting> waiting_;
};

class FfmpegAsset : public Asset {
 public:
  FfmpegAsset(std::shared_ptr<BackendContext> context, std::string path);
  ~FfmpegAsset() override;
  FfmpegAsset(const FfmpegAsset&) = delete;
  FfmpegAsset& operator=(const FfmpegAsset&) = delete;

  const std::string& path() const override { return load_->path(); }
  void loadValueAsynchronously(AssetProperty property,
                               std::function<void(const AssetLoadResult&)> completion) override;
  void decodeAheadAt(double startSeconds) override;
  void discardDecodedAhead() override;

  // Starts the opening if nothing started it yet, and returns the shared opening.
  std::shared_ptr<AssetLoad> startLoading();

 private:
  std::shared_ptr<BackendContext> context_;
  std::shared_ptr<AssetLoad> load_;
  bool started_ = false;
};

}  // namespace kavlo::output::ffmpeg
