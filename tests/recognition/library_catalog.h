// A catalog of a music library's size for the recognition tests, made in seconds rather than the
// hours that adding that much audio would take: the catalog's own tracks (added from audio files
// by the catalog tool) are cut into blocks, and the blocks re-arranged, moved in pitch beyond the
// speed range the recogniser searches and stretched in time, into many distinct synthetic
// tracks. Each is filed through the catalog writer as the catalog tool files a track, so the
// index, its totals and the chance the recogniser meets grow as with a real library.
#pragma once

#include <cstdint>
#include <string>

#include "common/result/result.h"

namespace kavlo::recognition::testing {

struct GrownCatalog {
  size_t tracks = 0;  // synthetic tracks filed
  double hours = 0;   // their length
};

// Files synthetic tracks of about trackSeconds each until they add up to hours, made from the
// tracks the catalog already holds (it must hold at least one). The same seed gives the same
// tracks.
Result<GrownCatalog> growCatalog(const std::string& catalogPath, double hours,
                                 double trackSeconds = 360, uint32_t seed = 1);

}  // namespace kavlo::recognition::testing
