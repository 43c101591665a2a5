// Preparing the next clip ahead of time: the "prepare" command hands a path to prepareMetadata,
// which opens an asset for it at once and loads its duration and then its tracks in the
// background; the host hears "prepared" when both loads succeed and "prepare-error" when one
// fails. A later deck configuration for the same path makes its item from preparedAsset().
//
// Only the newest call counts: every call raises preparedGeneration(), and a load that completes
// for an older generation changes nothing and reports nothing. The controller owns one
// AssetPreparation for the life of the process. Main thread only; nothing blocks.
//
// Ready to show: the segment starts of the layers the last state command named (noteLayers) are
// handed to the prepared asset of the same path, as soon as either is known, so that the backend
// can decode their first pictures ahead. A preparation that gives way to another (a new path, a
// drop, a failed load) discards what its asset decoded ahead at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "output/common/event_sink.h"
#include "output/common/lifetime_anchor.h"
#include "output/decks/layer_spec.h"
#include "output/platform/playback_factory.h"

namespace kavlo::output {

// Message of a "prepare-error" whose platform gave no description.
inline constexpr const char* kUnknownLoadFailure = "The media could not be loaded.";

class AssetPreparation {
 public:
  // media and events outlive this object.
  AssetPreparation(MediaFactory& media, EventSink& events) : media_(media), events_(events) {}
  AssetPreparation(const AssetPreparation&) = delete;
  AssetPreparation& operator=(const AssetPreparation&) = delete;

  // The "prepare" command's "path" (none when absent or not text). None or "" drops the current
  // preparation and answers "prepared" with an empty "path" at once; the path already prepared
  // changes nothing; any other path opens a new asset and starts its loads (answered later).
  void prepareMetadata(const std::optional<std::string>& path);

  // The layers of the latest state command: a layer naming the prepared path (now or in a later
  // "prepare") has its segment start decoded ahead.
  void noteLayers(const std::optional<LayerSpec>& layerA, const std::optional<LayerSpec>& layerB);

  const std::optional<std::string>& preparedPath() const { return preparedPath_; }
  const std::shared_ptr<Asset>& preparedAsset() const { return preparedAsset_; }
  int64_t preparedGeneration() const { return preparedGeneration_; }

 private:
  struct Task;
  static void loadTracks(std::shared_ptr<Task> task);
  static void finish(const std::shared_ptr<Task>& task, const AssetLoadResult& result);
  // Drops the current preparation, discarding what its asset decoded ahead.
  void clearPrepared();
  // Hands the segment starts of the noted layers naming the prepared path to its asset.
  void passSegmentStarts();

  MediaFactory& media_;
  EventSink& events_;
  std::shared_ptr<Asset> preparedAsset_;
  int64_t preparedGeneration_ = 0;
  std::optional<std::string> preparedPath_;
  std::optional<LayerSpec> layers_[2];
  LifetimeAnchor<AssetPreparation> anchor_{this};  // last: tasks see the object gone first
};

}  // namespace kavlo::output
