// Makes the playback objects: players, player items (from a path or from a prepared asset),
// frame probes and assets. The decks and the asset preparation receive a MediaFactory and never
// name a backend; the program's main hands them the FFmpeg one, the logic tests a fake.
//
// Every method is called on the main thread only, never blocks (opening, probing and decoding
// happen on the backend's workers) and never fails: each returns a non-null object. The caller
// owns what it gets (shared, so that an item may also be held by its player and an asset by its
// items and by a pending preparation).
#pragma once

#include <memory>
#include <string>

#include "output/platform/playback_asset.h"
#include "output/platform/playback_item.h"
#include "output/platform/playback_player.h"
#include "output/platform/playback_video_output.h"

namespace kavlo::output {

class MediaFactory {
 public:
  virtual ~MediaFactory() = default;

  // A new player: rate 0, no item, action at item end kPause.
  virtual std::shared_ptr<Player> makePlayer() = 0;
  // An item for the media file at path (used unchanged; not checked here).
  virtual std::shared_ptr<PlayerItem> makePlayerItem(const std::string& path) = 0;
  // An item for a prepared asset, reusing what the asset has opened and probed. Any number of
  // items may be made from one asset.
  virtual std::shared_ptr<PlayerItem> makePlayerItem(std::shared_ptr<Asset> asset) = 0;
  // A frame probe, not yet attached to an item.
  virtual std::shared_ptr<VideoOutput> makeVideoOutput() = 0;
  // An asset for the media file at path. Nothing is loaded until loadValueAsynchronously.
  virtual std::shared_ptr<Asset> makeAsset(const std::string& path) = 0;
};

}  // namespace kavlo::output
