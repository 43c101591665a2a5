/*
 * Builds one BackendContext and gives it to each player, item and asset the factory makes, so that
 * they work on the same run loop, clock and caches. An item made from a path opens its media
 * itself, while one made from an FfmpegAsset shares that asset's loading. playbackFigures goes the
 * other way, from the abstract Player back to the backend's session, and copies its counters out.
 */
#include "output/platform/ffmpeg/ffmpeg_media.h"

#include "output/platform/ffmpeg/av_util.h"
#include "output/platform/ffmpeg/backend_context.h"
#include "output/platform/ffmpeg/ffmpeg_asset.h"
#include "output/platform/ffmpeg/ffmpeg_player.h"
#include "output/platform/ffmpeg/ffmpeg_player_item.h"
#include "output/platform/ffmpeg/ffmpeg_video_output.h"

namespace kavlo::output::ffmpeg {
namespace {

class FfmpegMediaFactory : public MediaFactory {
 public:
  explicit FfmpegMediaFactory(std::shared_ptr<BackendContext> context)
      : context_(std::move(context)) {}

  std::shared_ptr<Player> makePlayer() override { return std::make_shared<FfmpegPlayer>(context_); }
  std::shared_ptr<PlayerItem> makePlayerItem(const std::string& path) override {
    return std::make_shared<FfmpegPlayerItem>(context_, path, nullptr);
  }
  std::shared_ptr<PlayerItem> makePlayerItem(std::shared_ptr<Asset> asset) override {
    // An asset of this backend brings its AssetLoad along, from which the item can take the opened
    // source. Any other asset serves only as a path, so asset must not be null.
    if (auto ours = std::dynamic_pointer_cast<FfmpegAsset>(asset)) {
      return std::make_shared<FfmpegPlayerItem>(context_, ours->path(), ours->startLoading());
    }
    return std::make_shared<FfmpegPlayerItem>(context_, asset->path(), nullptr);
  }
  std::shared_ptr<VideoOutput> makeVideoOutput() override {
    return std::make_shared<FfmpegVideoOutput>();
  }
  std::shared_ptr<Asset> makeAsset(const std::string& path) override {
    return std::make_shared<FfmpegAsset>(context_, path);
  }

 private:
  std::shared_ptr<BackendContext> context_;
};

}  // namespace

std::unique_ptr<MediaFactory> makeFfmpegMediaFactory(RunLoop& runLoop, const HostClock& hostClock,
                                                     FfmpegMediaOptions options) {
  silenceLibraryLogging();
  return std::make_unique<FfmpegMediaFactory>(
      std::make_shared<BackendContext>(runLoop, hostClock, options));
}

// Reading is not passive: session() refreshes the item first, which can post a stall notification.
std::optional<PlaybackFigures> playbackFigures(const Player& player) {
  const auto* ours = dynamic_cast<const FfmpegPlayer*>(&player);
  PlaybackSession* session = ours != nullptr ? ours->session() : nullptr;
  if (session == nullptr) return std::nullopt;
  const SessionFigures f = session->figures();
  // Filled by position: these eight must stay in the order PlaybackFigures declares them, or
  // counters of the same type would swap silently.
  PlaybackFigures figures{f.framesShown, f.droppedLate,  f.droppedEarly, f.stalls,
                          f.headReuses,  f.queuedFrames, f.queuedBytes,  f.decodedToEnd};
  figures.decodedFrames = f.decodedFrames;
  figures.lapStarts = f.lapStarts;
  figures.lapReadies = f.lapReadies;
  figures.lapContinues = f.lapContinues;
  figures.copiedShown = f.copiedFrames;
  return figures;
}

}  // namespace kavlo::output::ffmpeg
