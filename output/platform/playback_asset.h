// An asset: a media file opened ahead of time (the "prepare" command) so that a later player item
// for the same path starts without opening and probing the file again, and (where the backend
// decodes ahead) shows its first picture at once. Its two asynchronous loads, the duration and
// the track list, tell whether the file is playable.
//
// Every method is called on the main thread only and never blocks: loads run on the backend's
// workers and their completions are posted back to the main loop. Making an asset cannot fail;
// a missing or unreadable file shows only as a failed load.
#pragma once

#include <functional>
#include <string>

namespace kavlo::output {

enum class AssetProperty {
  kDuration,  // "duration": the media's duration (known, finite)
  kTracks,    // "tracks": the list of tracks (the file has at least one video track we can decode)
};

struct AssetLoadResult {
  bool succeeded = false;
  // Human-readable description of the failure (e.g. "No such file or directory"); non-empty
  // when succeeded is false, empty otherwise.
  std::string failureDescription;
};

class Asset {
 public:
  virtual ~Asset() = default;

  // The path the asset was made for, exactly as given.
  virtual const std::string& path() const = 0;

  // Loads one property. The completion runs exactly once, on the main thread through the main
  // loop, never from inside this call, even when the value is already known. A load that has
  // already succeeded or failed answers the same again. The asset keeps itself alive until its
  // pending completions have run; a completion must not assume its caller still exists.
  virtual void loadValueAsynchronously(AssetProperty property,
                                       std::function<void(const AssetLoadResult&)> completion) = 0;

  // A segment start an item made from this asset is likely to seek to (the start of a layer that
  // names this path): a backend may decode its first pictures ahead, within its memory bound, so
  // that the item shows them at once. A hint only; nothing is reported. Starts the opening if
  // nothing started it yet.
  virtual void decodeAheadAt(double /*startSeconds*/) {}
  // Drops whatever was decoded ahead for the asset (a newer preparation replaced it) at once.
  // Items already made from the asset keep playing; the loads keep their answers.
  virtual void discardDecodedAhead() {}
};

}  // namespace kavlo::output
