/*
 * Keeps one prepared asset and its path, and reports the outcome of its background loads.
 * prepareMetadata starts the duration load, success leads on to loadTracks, and both routes end in
 * finish, which drops outdated results by comparing generations. preparedPath_ and preparedAsset_
 * are set and cleared together. Segment starts reach the asset through passSegmentStarts,
 * whichever of the path and the layers comes first.
 */
#include "output/decks/asset_preparation.h"

namespace kavlo::output {

// One call's background work: the owner only weakly, the asset strongly until the task ends.
struct AssetPreparation::Task {
  LifetimeAnchor<AssetPreparation>::Weak owner;
  int64_t generation = 0;
  std::string path;
  std::shared_ptr<Asset> asset;
};

void AssetPreparation::prepareMetadata(const std::optional<std::string>& path) {
  // Raised before the empty path is handled, so a load still running for a dropped path finds a
  // newer generation in finish and stays silent.
  const int64_t generation = ++preparedGeneration_;
  if (!path || path->empty()) {
    clearPrepared();
    events_.emit({{"event", "prepared"}, {"path", ""}});
    return;
  }
  if (preparedPath_ && *preparedPath_ == *path && preparedAsset_) return;

  std::shared_ptr<Asset> asset = media_.makeAsset(*path);
  clearPrepared();
  preparedPath_ = *path;
  preparedAsset_ = asset;

  // Shared by the callbacks of both loads; it keeps the asset alive even if clearPrepared lets go
  // of it meanwhile.
  auto task = std::make_shared<Task>(Task{anchor_.weak(), generation, *path, asset});
  asset->loadValueAsynchronously(AssetProperty::kDuration, [task](const AssetLoadResult& result) {
    if (result.succeeded) {
      loadTracks(task);
    } else {
      finish(task, result);
    }
  });
  // The layers may have been noted before this path was prepared, so their starts are passed on
  // now.
  passSegmentStarts();
}

void AssetPreparation::noteLayers(const std::optional<LayerSpec>& layerA,
                                  const std::optional<LayerSpec>& layerB) {
  // Stored even when nothing is prepared, for a later prepareMetadata to use.
  layers_[0] = layerA;
  layers_[1] = layerB;
  passSegmentStarts();
}

void AssetPreparation::passSegmentStarts() {
  if (!preparedPath_ || !preparedAsset_) return;
  // Both layers are looked at, since they may name the same path with different starts.
  for (const std::optional<LayerSpec>& layer : layers_) {
    if (layer && layer->path == *preparedPath_) preparedAsset_->decodeAheadAt(layer->startSeconds);
  }
}

void AssetPreparation::clearPrepared() {
  // Discarded explicitly, because a running task can still hold the asset and resetting the
  // pointer alone would not free the pictures.
  if (preparedAsset_) preparedAsset_->discardDecodedAhead();
  preparedAsset_.reset();
  preparedPath_.reset();
}

void AssetPreparation::loadTracks(std::shared_ptr<Task> task) {
  Asset& asset = *task->asset;
  asset.loadValueAsynchronously(AssetProperty::kTracks,
                                [task](const AssetLoadResult& result) { finish(task, result); });
}

void AssetPreparation::finish(const std::shared_ptr<Task>& task, const AssetLoadResult& result) {
  AssetPreparation* self = task->owner.get();
  // The owner is checked first, as its generation can only be read while it exists.
  if (self == nullptr || self->preparedGeneration_ != task->generation) return;
  if (result.succeeded) {
    self->events_.emit({{"event", "prepared"}, {"message", ""}, {"path", task->path}});
    return;
  }
  // Clearing also lets the same path be tried again, since prepareMetadata returns early only
  // while an asset is held. The report below uses the task's own copy of the path.
  self->clearPrepared();
  const std::string message =
      result.failureDescription.empty() ? kUnknownLoadFailure : result.failureDescription;
  self->events_.emit({{"event", "prepare-error"}, {"message", message}, {"path", task->path}});
}

}  // namespace kavlo::output
