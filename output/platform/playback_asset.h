// An asset: a media file opened ahead of time (the "prepare" command) so that a later player item
// for the same path starts without opening and probing the file again. Its two asynchronous
// loads, the duration and the track list, tell whether the file is playable.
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
};

}  // namespace kavlo::output
