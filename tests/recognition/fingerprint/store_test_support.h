// Store-level tests file tracks without writing index segments: each track is filed under a
// segment name of its own that names no file.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "recognition/store/catalog_store.h"

namespace kavlo::recognition::testing {

inline Result<int64_t> putPlainTrack(CatalogStore& store, const TrackMetadata& metadata,
                                     const PeakList& peaks) {
  static int counter = 0;
  return store.putTrack(metadata, peaks, [](int64_t id) -> Result<FiledPostings> {
    return FiledPostings{"none-" + std::to_string(::getpid()) + "-" + std::to_string(id) + "-" +
                             std::to_string(++counter),
                         0};
  });
}

// The store's opening calls with the error as text (empty on success).
inline std::unique_ptr<CatalogStore> openReadOnly(const std::string& path, std::string& error) {
  auto store = CatalogStore::openReadOnly(path, FingerprintConfig{});
  if (!store) {
    error = store.error().message;
    return nullptr;
  }
  return std::move(*store);
}

inline std::unique_ptr<CatalogStore> openForWriting(const std::string& path, std::string& error) {
  auto store = CatalogStore::openForWriting(path, FingerprintConfig{});
  if (!store) {
    error = store.error().message;
    return nullptr;
  }
  return std::move(*store);
}

}  // namespace kavlo::recognition::testing
