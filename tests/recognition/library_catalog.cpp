#include "library_catalog.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/index/catalog_writer.h"
#include "recognition/store/catalog_store.h"

namespace kavlo::recognition::testing {
namespace {

// Log bins a synthetic track is moved by, at least: well beyond the shift of the fastest or
// slowest speed the recogniser searches, so a synthetic track is never the same recording as
// its source at some speed.
constexpr double kMinShiftLogBins = 20;
constexpr double kMaxShiftLogBins = 60;

// One synthetic track of about seconds: blocks of 2-6 s taken from random places of the sources,
// in random order, each source's peaks moved by one shift and stretched by one factor for the
// whole track.
PeakList synthesise(const std::vector<CatalogTrack>& sources, double seconds, std::mt19937& random,
                    const FingerprintConfig& config) {
  const double fps = config.framesPerSecond();
  const double maxLogBin =
      config.binsPerOctave * std::log2(config.maxFrequencyHz / config.minFrequencyHz);
  const double shift = (random() % 2 ? 1 : -1) * std::uniform_real_distribution<double>(
                                                     kMinShiftLogBins, kMaxShiftLogBins)(random);
  const double stretch = std::uniform_real_distribution<double>(0.9, 1.1)(random);
  PeakList out;
  double at = 0;  // synthetic frames filled so far
  while (at < seconds * fps) {
    const CatalogTrack& source = sources[random() % sources.size()];
    const float length = source.peaks.back().frame;
    const float block = float(fps * std::uniform_real_distribution<double>(2, 6)(random));
    const float from =
        std::uniform_real_distribution<float>(0, std::max(0.0f, length - block))(random);
    const auto first = std::lower_bound(source.peaks.begin(), source.peaks.end(), from,
                                        [](const Peak& p, float f) { return p.frame < f; });
    for (auto p = first; p != source.peaks.end() && p->frame < from + block; ++p) {
      const double frame = at + double(p->frame - from) * stretch;
      const double logBin = p->logBin + shift;
      if (logBin < 0 || logBin > maxLogBin) continue;
      // On the catalog's storage grid, as a stored track's peaks are.
      out.push_back(
          Peak{float(std::round(frame * 8) / 8), float(std::round(logBin * 16) / 16), p->strength});
    }
    at += double(block) * stretch;
  }
  return out;
}

}  // namespace

Result<GrownCatalog> growCatalog(const std::string& catalogPath, double hours, double trackSeconds,
                                 uint32_t seed) {
  const FingerprintConfig config;
  std::vector<CatalogTrack> sources;
  {
    auto store = CatalogStore::openReadOnly(catalogPath, config);
    if (!store) return store.error();
    auto tracks = (*store)->loadTracks(true);
    if (!tracks) return tracks.error();
    for (CatalogTrack& track : *tracks) {
      if (!track.peaks.empty()) sources.push_back(std::move(track));
    }
  }
  if (sources.empty()) return makeError("the catalog holds no track to grow from");
  auto writer = index::CatalogWriter::open(catalogPath, config);
  if (!writer) return writer.error();
  std::mt19937 random(seed);
  GrownCatalog grown;
  while (grown.hours < hours) {
    const PeakList peaks = synthesise(sources, trackSeconds, random, config);
    if (peaks.empty()) continue;
    TrackMetadata metadata;
    metadata.title = "Synthetic " + std::to_string(grown.tracks + 1);
    metadata.artist = "Kavlo Test Library";
    metadata.durationSeconds = peaks.back().frame / config.framesPerSecond();
    metadata.sourceFile =
        "/synthetic/" + std::to_string(seed) + "/" + std::to_string(grown.tracks + 1);
    if (auto id = (*writer)->addTrack(metadata, peaks); !id) return id.error();
    ++grown.tracks;
    grown.hours += metadata.durationSeconds / 3600;
  }
  if (auto done = (*writer)->finish(); !done) return done.error();
  return grown;
}

}  // namespace kavlo::recognition::testing
