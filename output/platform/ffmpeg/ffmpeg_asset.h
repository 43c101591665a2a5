// A prepared asset: the media file opened and probed once, on a worker, ahead of playback.
//
// The first load request (or the first item made from the asset) starts the opening on one of
// the backend's workers; both loads ("duration", "tracks") complete from its result, on the main
// thread through the run loop. The first item made from the asset takes over the opened demuxer
// and its probed streams; later items open the file again themselves (two decks cannot read one
// demuxer). Failure texts are FFmpeg's own error descriptions.
//
// Main thread, except AssetLoad::takeSource, which an item's decode worker calls.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/platform/ffmpeg/backend_context.h"
#include "output/platform/ffmpeg/media_source.h"
#include "output/platform/playback_asset.h"

namespace kavlo::output::ffmpeg {

// Failure text of a load whose opening could not even start (no thread for it).
inline constexpr const char* kNoLoaderThreadMessage =
    "The media could not be loaded: no worker thread could be started.";

// The opening shared by the asset, its loader thread and the items' workers.
class AssetLoad {
 public:
  explicit AssetLoad(std::string path) : path_(std::move(path)) {}

  // Loader thread: opens and probes; then posts every completion waiting for it.
  void open(RunLoop& runLoop);
  // Ends the opening with result (open() does, or the asset when no loader could start) and posts
  // every completion waiting for it. Any thread, once.
  void finish(RunLoop& runLoop, OpenResult result);
  // Main thread: runs completion (through the run loop) once the opening is done.
  void whenLoaded(RunLoop& runLoop, AssetProperty property,
                  std::function<void(const AssetLoadResult&)> completion);
  // Decode worker: waits for the opening (giving up when stopRequested turns true), then takes the
  // opened demuxer if no item took it yet, or opens the file anew.
  OpenResult takeSource(const std::function<bool()>& stopRequested);

  const std::string& path() const { return path_; }

 private:
  AssetLoadResult resultLocked(AssetProperty property) const;

  const std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  // Guarded by mutex_:
  bool finished_ = false;
  std::unique_ptr<MediaSource> source_;  // until an item takes it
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

  const std::string& path() const override { return load_->path(); }
  void loadValueAsynchronously(AssetProperty property,
                               std::function<void(const AssetLoadResult&)> completion) override;

  // Starts the opening if nothing started it yet, and returns the shared opening.
  std::shared_ptr<AssetLoad> startLoading();

 private:
  std::shared_ptr<BackendContext> context_;
  std::shared_ptr<AssetLoad> load_;
  bool started_ = false;
};

}  // namespace kavlo::output::ffmpeg
