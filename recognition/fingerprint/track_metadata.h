// What the catalog knows about a track: the texts a match reports, the file the track was made
// from and, when asked for, its spectral peaks. Plain data; the catalog store persists it, readers
// hand it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recognition/fingerprint/peak.h"

namespace kavlo::recognition {

// Track metadata; empty texts mean "absent".
struct TrackMetadata {
  std::string title;
  std::string subtitle;
  std::string artist;
  std::vector<std::string> genres;
  std::string webURL;
  std::string appleMusicID;
  std::string shazamID;
  double durationSeconds = 0;
  std::string sourceFile;  // absolute path of the file the track was made from; identifies it
};

// A track as the catalog lists it.
struct CatalogTrack {
  int64_t id = 0;
  TrackMetadata metadata;
  PeakList peaks;  // empty when listed without peaks
};

}  // namespace kavlo::recognition
