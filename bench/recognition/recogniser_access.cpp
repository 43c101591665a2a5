/*
 * Gives the benchmark access to the recogniser's own types: it reads tracks as spectral peaks from
 * a catalog, derives altered tracks from them, files tracks into a catalog and runs audio against
 * an index. Peaks, Store and State hold the recogniser's objects, so callers handle them through
 * pointers. Derived tracks are made from peaks alone, without audio. Opening and reading functions
 * report failure through an error string together with an empty or null result.
 */
#include "bench/recognition/recogniser_access.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <numbers>
#include <numeric>
#include <random>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/fingerprint/reference_postings.h"
#include "recognition/fingerprint/stream_recognizer.h"
#include "recognition/index/catalog_writer.h"
#include "recognition/index/index_reader.h"
#include "recognition/index/segment_format.h"
#include "recognition/store/catalog_store.h"

namespace kavlo::bench {

using namespace kavlo::recognition;

// Held through a shared pointer, so copying a track shares its peaks instead of duplicating the
// list.
struct ReferenceTrack::Peaks {
  PeakList list;
};

namespace {

// CPU time of the calling thread, so waiting and the work of other benchmark threads do not count.
// Only differences taken on one thread mean anything.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

// Moves the peaks out of the loaded tracks instead of copying them. An empty result can also be a
// catalog without tracks; error is written only on failure, so a caller must clear it beforehand
// to tell the two apart.
std::vector<ReferenceTrack> readReferenceTracks(const std::string& catalogPath,
                                                std::string& error) {
  auto store = CatalogStore::openReadOnly(catalogPath, FingerprintConfig{});
  if (!store) {
    error = store.error().message;
    return {};
  }
  auto tracks = (*store)->loadTracks(true);
  if (!tracks) {
    error = tracks.error().message;
    return {};
  }
  std::vector<ReferenceTrack> out;
  for (CatalogTrack& t : *tracks) {
    auto peaks = std::make_shared<ReferenceTrack::Peaks>();
    peaks->list = std::move(t.peaks);
    out.push_back({t.metadata.title, t.metadata.sourceFile, t.metadata.durationSeconds, peaks});
  }
  return out;
}

std::optional<CatalogSummary> summariseCatalog(const std::string& catalogPath, std::string& error) {
  auto store = CatalogStore::openReadOnly(catalogPath, FingerprintConfig{});
  if (!store) {
    error = store.error().message;
    return std::nullopt;
  }
  const auto info = (*store)->info();
  if (!info) {
    error = info.error().message;
    return std::nullopt;
  }
  // The total is given in hours: 7200 seconds become 2.
  return CatalogSummary{info->trackCount, info->totalSeconds / 3600};
}

// A hashing name that does not parse falls back to kDefaultHashing without an error. The segment
// format is part of the text, so indexes of different formats get different schemes.
std::string indexScheme(const std::string& hashing) {
  const FingerprintConfig config =
      withHashing(FingerprintConfig{}, parseHashing(hashing).value_or(kDefaultHashing));
  return postingSettingsKey(config) + " segment-format=" + std::to_string(index::kSegmentFormat);
}

// Identifies a set of tracks by the default peak settings, titles, durations and peaks. Order
// matters, while sourceFile is left out.
std::string peaksDigest(const std::vector<ReferenceTrack>& tracks) {
  const FingerprintConfig c;
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  const double settings[] = {double(c.binsPerOctave), c.framesPerSecond(), c.minFrequencyHz,
                             c.maxFrequencyHz};
  mix(settings, sizeof settings);
  for (const ReferenceTrack& t : tracks) {
    mix(t.title.data(), t.title.size());
    mix(&t.seconds, sizeof t.seconds);
    // Mixed field by field, so padding bytes inside Peak cannot affect the digest.
    for (const Peak& p : t.peaks->list) {
      mix(&p.frame, sizeof p.frame);
      mix(&p.logBin, sizeof p.logBin);
      mix(&p.strength, sizeof p.strength);
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", (unsigned long long)h);
  return text;
}

// Builds a new track by transposing the peaks, shuffling segments of the source and warping both
// axes. The same seed repeats the same result with a given standard library; inserting a random
// draw changes the values drawn after it. segmentSeconds must be above zero.
ReferenceTrack transformTrack(const ReferenceTrack& source, double semitones, double segmentSeconds,
                              uint32_t seed, const std::string& title,
                              const std::string& sourceFile) {
  const FingerprintConfig config;
  // Semitones become bins: at 24 bins per octave, 3 semitones would be a shift of 6.
  const float shift = float(semitones / 12 * config.binsPerOctave);
  const float top =
      float(config.binsPerOctave * std::log2(config.maxFrequencyHz / config.minFrequencyHz));
  const double segmentFrames = segmentSeconds * config.framesPerSecond();
  const PeakList& in = source.peaks->list;
  // Rounded up so that a partial tail has its own segment: 10 s in 3 s segments gives 4. The
  // minimum of 1 keeps segments - 1 valid for a track of zero length.
  const size_t segments = std::max<size_t>(
      1, size_t(std::ceil(source.seconds * config.framesPerSecond() / segmentFrames)));
  std::vector<size_t> order(segments);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(seed);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<size_t> placeOf(segments);
  // Inverts the shuffle: order lists which segment stands at each place, placeOf tells where a
  // segment went. With order 2, 0, 1, segment 2 moves to place 0, segment 0 to place 1 and segment
  // 1 to place 2.
  for (size_t place = 0; place < segments; ++place) placeOf[order[place]] = place;
  // Smooth warps of both axes, their own for each track: the local tempo swings by 8 to 15 %
  // with a period of 0.5 to 1.5 s, the intervals by 8 to 15 % over a quarter to half an octave.
  // They change the time and frequency differences of most peak pairs and triplets, so that
  // tracks made from one source share no more landmarks with each other than unrelated music.
  std::uniform_real_distribution<double> slope(0.08, 0.15), phase(0, 2 * std::numbers::pi);
  const double timePeriod =
      std::uniform_real_distribution<double>(0.5, 1.5)(random) * config.framesPerSecond();
  // The steepest slope of A sin(2 pi t / T) is 2 pi A / T, so this amplitude yields the drawn
  // slope: 0.1 with a period of 100 frames gives about 1.6 frames. Slopes below 1 keep the warp
  // increasing, so it cannot swap two peaks.
  const double timeAmplitude = slope(random) * timePeriod / (2 * std::numbers::pi);
  const double timePhase = phase(random);
  const double binPeriod =
      std::uniform_real_distribution<double>(0.25, 0.5)(random) * config.binsPerOctave;
  const double binAmplitude = slope(random) * binPeriod / (2 * std::numbers::pi);
  const double binPhase = phase(random);

  auto peaks = std::make_shared<ReferenceTrack::Peaks>();
  peaks->list.reserve(in.size());
  for (const Peak& p : in) {
    // Peaks at or beyond the nominal end are counted in the last segment instead of indexing past
    // placeOf.
    const size_t segment = std::min(segments - 1, size_t(p.frame / segmentFrames));
    Peak moved = p;
    moved.logBin =
        float(p.logBin + shift +
              binAmplitude * std::sin(2 * std::numbers::pi * p.logBin / binPeriod + binPhase));
    // Peaks pushed outside the configured frequency range are dropped, so the result can hold
    // fewer peaks than the source.
    if (moved.logBin < 0 || moved.logBin > top) continue;
    // Shifts by whole segments, keeping the position inside the segment: from segment 2 to place 0
    // is two segment lengths earlier. The warp then uses the new position, so it runs smoothly
    // across segment borders.
    const double placed = p.frame + (double(placeOf[segment]) - double(segment)) * segmentFrames;
    moved.frame = float(
        placed + timeAmplitude * std::sin(2 * std::numbers::pi * placed / timePeriod + timePhase));
    // The warp can carry a peak near the start below frame 0.
    if (moved.frame < 0) continue;
    peaks->list.push_back(moved);
  }
  // Shuffling segments breaks the time order, so it is restored here.
  std::sort(peaks->list.begin(), peaks->list.end(),
            [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  return {title, sourceFile, source.seconds, peaks};
}

// Share of the distinct hashes of a that b also has, under the default configuration. It is not
// symmetric: with 1, 2, 3, 4 in a and 3, 4, 5 in b it is 0.5, and swapped it is 2/3. If a has no
// hashes it is 0.
double sharedHashShare(const ReferenceTrack& a, const ReferenceTrack& b) {
  const FingerprintConfig config;
  auto hashes = [&](const ReferenceTrack& t) {
    std::vector<Posting> postings;
    referencePostings(t.peaks->list, config, postings);
    std::vector<uint32_t> out;
    for (const Posting& p : postings) out.push_back(p.hash);
    // Sorting serves both unique, which removes only adjacent repeats, and set_intersection, which
    // needs sorted ranges.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  const std::vector<uint32_t> x = hashes(a), y = hashes(b);
  std::vector<uint32_t> both;
  std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(both));
  return x.empty() ? 0 : double(both.size()) / double(x.size());
}

struct CatalogFiler::Store {
  std::unique_ptr<index::CatalogWriter> writer;
};

CatalogFiler::CatalogFiler(std::unique_ptr<Store> store) : store_(std::move(store)) {}
// Nothing else in this class calls finish, so a caller that wants the merged catalog must destroy
// the filer first. A failure here is discarded, as a destructor has no result to return.
CatalogFiler::~CatalogFiler() {
  // Merges what this writer filed, as the catalog tool does at the end of an add.
  if (store_ && store_->writer) (void)store_->writer->finish();
}

// Passes the parsed hashing on even when it is empty, whereas indexScheme substitutes the default
// itself.
std::unique_ptr<CatalogFiler> CatalogFiler::open(const std::string& catalogPath, std::string& error,
                                                 const std::string& hashing) {
  auto writer = index::CatalogWriter::open(catalogPath, FingerprintConfig{}, parseHashing(hashing));
  if (!writer) {
    error = writer.error().message;
    return nullptr;
  }
  return std::unique_ptr<CatalogFiler>(
      new CatalogFiler(std::make_unique<Store>(Store{std::move(*writer)})));
}

// Files the peaks as they stand, so derived tracks need no audio. The fixed artist marks them as
// the benchmark's own.
bool CatalogFiler::fileTrack(const ReferenceTrack& track, std::string& error) {
  TrackMetadata metadata;
  metadata.title = track.title;
  metadata.artist = "kavlo-bench";
  metadata.durationSeconds = track.seconds;
  metadata.sourceFile = track.sourceFile;
  const Result<int64_t> id = store_->writer->addTrack(metadata, track.peaks->list);
  if (!id) error = id.error().message;
  return bool(id);
}

// The two belong together: config is the one sessionSettings derived from this very index.
struct Recogniser::State {
  FingerprintConfig config;
  std::shared_ptr<const PostingLookup> index;
};

Recogniser::Recogniser(std::unique_ptr<State> state) : state_(std::move(state)) {}
Recogniser::~Recogniser() = default;

std::unique_ptr<Recogniser> Recogniser::open(const std::string& catalogPath, std::string& error) {
  auto state = std::make_unique<State>();
  auto reader = index::IndexReader::open(catalogPath, state->config);
  if (!reader) {
    error = reader.error().message;
    return nullptr;
  }
  // The reader is opened with the default settings, which are then adapted to what it holds. This
  // has to come before the next line moves the reader away.
  state->config = sessionSettings(state->config, **reader);
  state->index = std::move(*reader);
  return std::unique_ptr<Recogniser>(new Recogniser(std::move(state)));
}

// Makes a fresh StreamRecognizer for the call, so no stream state passes from one recording to the
// next; the index is shared. Reports are collected in the order the sink receives them.
Listening Recogniser::listen(const float* mono, size_t frames, double rate) const {
  Listening out;
  StreamRecognizer recognizer(state_->config, state_->index, "");
  auto sink = [&](const Report& r) {
    Heard heard;
    heard.audioSeconds = r.audioSeconds;
    // A match without media items counts as no match, and of several items only the first is kept.
    if (r.match && !r.match->mediaItems.empty()) {
      const MatchedMediaItem& item = r.match->mediaItems.front();
      heard.match = true;
      heard.title = item.title.value_or("");
      heard.matchOffset = item.matchOffset;
      heard.skew = item.frequencySkew;
      heard.confidence = item.confidence.value_or(0);
    }
    out.reports.push_back(std::move(heard));
  };
  constexpr size_t kBuffer = 2048;
  // Feeds the audio in pieces, as a live stream would arrive: 5000 frames go in as 2048, 2048 and
  // 904.
  for (size_t at = 0; at < frames; at += kBuffer) {
    const int64_t before = recognizer.evaluations();
    const double cpu = threadCpu();
    recognizer.process(mono + at, std::min(kBuffer, frames - at), 1, rate, sink);
    // Keeps the time only for buffers in which the evaluation count changed. The figure covers the
    // whole process call, including the sink, and two evaluations in one buffer would give one
    // entry.
    if (recognizer.evaluations() != before) out.evaluationCpuSeconds.push_back(threadCpu() - cpu);
  }
  // Takes the same sink, so closing reports join the list; its CPU time is not recorded.
  recognizer.finish(sink);
  return out;
}

}  // namespace kavlo::bench
