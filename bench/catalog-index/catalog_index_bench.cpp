// The catalog index at library scale, in three modes (run.sh strings them together):
//
//   kavlo-catalog-index-bench synth --source CATALOG --out CATALOG --hours H
//       fills a new catalog through the catalog writer with H hours of distinct tracks made from
//       the source catalog's real peaks: each copy pitch-shifted, time-stretched and re-arranged
//       in blocks, so that no two tracks share their landmarks.
//   kavlo-catalog-index-bench open --catalog CATALOG [--runs N]
//       opens the index N times and prints the median time to open.
//   kavlo-catalog-index-bench session --catalog CATALOG --audio FILE --start S --duration D
//       runs a recognition session on an excerpt and prints the time until the index was open,
//       the match lines' count and the process's resident memory (private and file-backed).
//   kavlo-catalog-index-bench forms --catalog CATALOG --work FOLDER [--tracks N]
//       the same postings in an SQLite table and an LMDB database (see other_forms.cpp).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/ffmpeg/library_setup.h"
#include "monotonic_seconds.h"
#include "other_forms.h"
#include "recognition/catalog/audio_decoder.h"
#include "recognition/fingerprint/fingerprint_session.h"
#include "recognition/index/catalog_writer.h"
#include "recognition/index/index_reader.h"
#include "recognition/store/catalog_store.h"

using namespace kavlo;
using namespace kavlo::recognition;

namespace {

double now() {
  return monotonicSeconds();
}

// The scan starts at 2 because argv[1] holds the mode, and it stops one short of the end so that a
// value follows whatever matches. The first occurrence wins; a name given last, with no value
// after it, yields the fallback.
std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

// One synthetic track from a real one: blocks of blockFrames re-arranged, every peak moved by
// logShift bins and its time scaled by stretch.
PeakList transformed(const PeakList& source, uint32_t seed, const FingerprintConfig& config) {
  // All the random choices below come from this one generator in a fixed order, so a seed stands
  // for one particular variant of a source track. Adding or moving a draw changes every track made
  // after it in the sequence.
  std::mt19937 random(seed);
  // The highest bin is the bins per octave times the octaves between the two frequencies: a ratio
  // of 8 is 3 octaves, so 12 bins per octave would give 36.
  const double maxBin =
      config.binsPerOctave * std::log2(config.maxFrequencyHz / config.minFrequencyHz);
  const double logShift = std::uniform_real_distribution<double>(-24, 24)(random);
  const double stretch = std::uniform_real_distribution<double>(0.85, 1.15)(random);
  // The block length is 4 to 11 whole seconds, converted to frames.
  const float blockFrames = float(config.framesPerSecond() * (4 + random() % 8));
  // This takes the last peak as the latest, so the source must be in frame order. The added 1
  // keeps that peak's block number below the block count, even when it falls exactly on a block
  // boundary; an empty source gives no blocks.
  const float length = source.empty() ? 0 : source.back().frame + 1;
  const size_t blocks = size_t(std::ceil(length / blockFrames));
  std::vector<size_t> order(blocks);
  for (size_t b = 0; b < blocks; ++b) order[b] = b;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<size_t> placeOf(blocks);
  // This inverts the shuffle: order tells which source block lands at a place, placeOf where a
  // source block goes. An order of {2, 0, 1} gives a placeOf of {1, 2, 0}.
  for (size_t b = 0; b < blocks; ++b) placeOf[order[b]] = b;
  PeakList out;
  out.reserve(source.size());
  for (const Peak& p : source) {
    // A peak keeps its offset inside its block while the block moves. With blocks of 400 frames,
    // frame 950 is 150 into block 2; if that block goes to place 0 and stretch is 1.1, the peak
    // ends up at frame 165.
    const size_t block = size_t(p.frame / blockFrames);
    const float inBlock = p.frame - float(block) * blockFrames;
    const float frame = float((double(placeOf[block]) * blockFrames + inBlock) * stretch);
    const float bin = float(p.logBin + logShift);
    // Peaks shifted out of the range are dropped, not clamped to its edge, so a copy can hold
    // fewer peaks than its source.
    if (bin < 0 || bin > maxBin) continue;
    // On the catalog's storage grid, as a stored track would be.
    out.push_back(Peak{std::round(frame * 8) / 8, std::round(bin * 16) / 16, p.strength});
  }
  // Moving blocks breaks the frame order, which has to be restored because synth() reads the
  // track's duration from the last peak.
  std::sort(out.begin(), out.end(), [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  return out;
}

int synth(int argc, char** argv) {
  const FingerprintConfig config;
  const std::string sourcePath = option(argc, argv, "--source", "");
  const std::string outPath = option(argc, argv, "--out", "");
  const double hours = std::atof(option(argc, argv, "--hours", "10").c_str());
  auto source = CatalogStore::openReadOnly(sourcePath, config);
  if (!source) {
    std::fprintf(stderr, "bench: %s\n", source.error().message.c_str());
    return 1;
  }
  auto tracks = (*source)->loadTracks(true);
  // A failed load and an empty catalog both end here, since the loop below picks its source with a
  // modulo by the number of tracks.
  if (!tracks || tracks->empty()) {
    std::fprintf(stderr, "bench: no tracks in %s\n", sourcePath.c_str());
    return 1;
  }
  auto writer = index::CatalogWriter::open(outPath, config);
  if (!writer) {
    std::fprintf(stderr, "bench: %s\n", writer.error().message.c_str());
    return 1;
  }
  const double start = now();
  double seconds = 0;
  size_t count = 0;
  std::vector<double> addTimes;
  // The total is checked before each track, so the catalog runs past the requested hours by part
  // of the last track at most.
  while (seconds < hours * 3600) {
    // Sources are used in rotation, with a new seed each time: with 3 source tracks, count 7 takes
    // track 1 with seed 8, while count 1 took the same track with seed 2.
    const CatalogTrack& real = (*tracks)[count % tracks->size()];
    const PeakList peaks = transformed(real.peaks, uint32_t(count + 1), config);
    TrackMetadata m = real.metadata;
    m.title = "synthetic " + std::to_string(count) + " of " + real.metadata.title;
    m.sourceFile = "/synthetic/" + std::to_string(count);
    // The duration comes from the transformed peaks, as stretching and dropped peaks make the
    // source's own duration wrong for the copy.
    m.durationSeconds = peaks.empty() ? 0 : peaks.back().frame / config.framesPerSecond();
    // Only addTrack() is inside this measurement; making the peaks and metadata is left out.
    const double before = now();
    auto id = (*writer)->addTrack(m, peaks);
    addTimes.push_back(now() - before);
    if (!id) {
      std::fprintf(stderr, "bench: %s\n", id.error().message.c_str());
      return 1;
    }
    seconds += m.durationSeconds;
    ++count;
    if (count % 1000 == 0) {
      std::fprintf(stderr, "  %zu tracks, %.0f h, %.0f s\n", count, seconds / 3600, now() - start);
    }
  }
  const double beforeFinish = now();
  if (auto done = (*writer)->finish(); !done) {
    std::fprintf(stderr, "bench: %s\n", done.error().message.c_str());
    return 1;
  }
  // Sorting puts the maximum at the back and the median in the middle; for an even count the upper
  // of the two middle values is printed.
  std::sort(addTimes.begin(), addTimes.end());
  std::printf(
      "synthesised %zu tracks, %.1f h in %.1f s (final merge %.1f s); add per track median"
      " %.1f ms, max %.0f ms\n",
      count, seconds / 3600, now() - start, now() - beforeFinish,
      addTimes[addTimes.size() / 2] * 1e3, addTimes.back() * 1e3);
  return 0;
}

// Looks a field up by prefix, so callers include the colon in the name. The number is read past
// the separator, and atol skips the padding and stops at the unit: "RssAnon:", a tab and "5120 kB"
// give 5120, which callers divide by 1024 to print 5.0 MB. A field that isn't there gives -1.
long statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, std::strlen(field), field) == 0) {
      return std::atol(line.c_str() + std::strlen(field) + 1);
    }
  }
  return -1;
}

int openIndex(int argc, char** argv) {
  const std::string path = option(argc, argv, "--catalog", "");
  // At least one run is made, even for zero, negative or non-numeric text, so times has an element
  // to report.
  const int runs = std::max(1, std::atoi(option(argc, argv, "--runs", "9").c_str()));
  std::vector<double> times;
  size_t segments = 0;
  CatalogTotals totals;
  for (int r = 0; r < runs; ++r) {
    const double before = now();
    // The reader lives for one iteration, so every run opens the index anew, and its destruction
    // falls outside the measured time.
    auto reader = index::IndexReader::open(path, FingerprintConfig{});
    times.push_back(now() - before);
    if (!reader) {
      std::fprintf(stderr, "bench: %s\n", reader.error().message.c_str());
      return 1;
    }
    segments = (*reader)->segmentCount();
    totals = (*reader)->totals();
  }
  // The reader's own memory once lookups have touched much of the index: random hashes, as a
  // long session's queries would.
  auto reader = index::IndexReader::open(path, FingerprintConfig{});
  if (!reader) return 1;
  // This baseline is taken after opening and before the first lookup, so the growth printed next
  // to it comes from the lookups and their result buffer.
  const long anonymousBefore = statusKb("RssAnon:");
  // The fixed seed gives the same sequence of hashes on every run, which keeps results comparable.
  std::mt19937 random(11);
  std::vector<PostingHit> hits;
  size_t found = 0;
  const double lookupStart = now();
  for (int i = 0; i < 200000; ++i) {
    // Clearing keeps the vector's capacity, so later lookups can reuse its memory, and nothing
    // from the previous hash is left in the count.
    hits.clear();
    (*reader)->lookup(uint32_t(random() % 400000), hits);
    found += hits.size();
  }
  // The time covers the whole loop, including drawing the hashes: 0.5 s over 200000 lookups prints
  // as 2.5 us each.
  const double lookupSeconds = now() - lookupStart;
  std::printf(
      "index reader: private resident %.1f MB after opening, %.1f MB after 200000 lookups"
      " (%.1f us each, %.0f postings each); file-backed resident %.1f MB\n",
      double(anonymousBefore) / 1024, double(statusKb("RssAnon:")) / 1024,
      lookupSeconds / 200000 * 1e6, double(found) / 200000, double(statusKb("RssFile:")) / 1024);
  std::sort(times.begin(), times.end());
  std::printf(
      "index open: median %.1f ms, first %.1f ms, max %.1f ms (%zu segments, %llu tracks,"
      " %llu postings, %.1f h)\n",
      times[times.size() / 2] * 1e3, times.front() * 1e3, times.back() * 1e3, segments,
      static_cast<unsigned long long>(totals.trackCount),
      static_cast<unsigned long long>(totals.postingCount), totals.totalSeconds / 3600);
  return 0;
}

// Counts the session's results instead of printing them. The counters are atomic so that callbacks
// may run on another thread than the one reading them.
class CountingDelegate final : public SessionDelegate {
 public:
  void didFindMatch(const Match& match) override {
    // A match without media items is not counted.
    if (!match.mediaItems.empty()) ++matches;
  }
  void didNotFindMatch(const std::optional<std::string>& error) override {
    ++noMatches;
    if (error) std::fprintf(stderr, "bench: %s\n", error->c_str());
  }
  std::atomic<int> matches{0}, noMatches{0};
};

int session(int argc, char** argv) {
  // The clock starts on entry to this function, so loading the process is not part of the time to
  // open.
  const double launched = now();
  const std::string path = option(argc, argv, "--catalog", "");
  const std::string audio = option(argc, argv, "--audio", "");
  const double start = std::atof(option(argc, argv, "--start", "30").c_str());
  const double duration = std::atof(option(argc, argv, "--duration", "10").c_str());
  kavlo::ffmpeg::silenceLibraryLogging();
  // The session's callbacks refer to openedAt and delegate, so both are declared before the
  // session and outlive it, also on the early return after a decoding error.
  std::atomic<double> openedAt{0};
  CountingDelegate delegate;
  FingerprintSessionOptions options;
  options.catalogPath = path;
  options.blockWhenFull = true;
  // Wraps the regular opening function only to record when it returned; the index itself is passed
  // on unchanged.
  options.openCatalog = [&](const std::string& p, const FingerprintConfig& c) {
    auto index = index::openCatalogIndex(p, c);
    openedAt = now();
    return index;
  };
  auto s = openFingerprintSession(delegate, options);
  // The measurement runs until finish() has returned, so it includes decoding the file as well as
  // the matching.
  const double evaluateStart = now();
  const DecodeResult decoded = decodeAudioFile(
      audio, start, duration, [&](const float* samples, size_t frames, const DecodedFormat& f) {
        s->matchStreamingBuffer(
            AudioBufferView{samples, uint32_t(frames), f.channelCount, f.sampleRate},
            AudioTimeStamp{});
        return true;
      });
  if (!decoded.ok) {
    std::fprintf(stderr, "bench: %s\n", decoded.error.c_str());
    return 1;
  }
  s->finish();
  const double analysed = now() - evaluateStart;
  const FingerprintSessionStats stats = s->stats();
  std::printf(
      "session: index open %.1f ms after launch; %.1f s of audio analysed in %.2f s"
      " (%lld evaluations, %.2f ms worker CPU per evaluation); %d match lines\n",
      (openedAt.load() - launched) * 1e3, duration, analysed,
      static_cast<long long>(stats.evaluations),
      stats.evaluations > 0 ? stats.workerCpuSeconds * 1e3 / double(stats.evaluations) : 0.0,
      delegate.matches.load());
  // Memory is read while the session still exists, so whatever it holds is included. VmHWM is the
  // peak of the whole process, decoding included.
  std::printf(
      "memory: private resident (anonymous) %.1f MB, file-backed resident %.1f MB, peak"
      " resident %.1f MB\n",
      double(statusKb("RssAnon:")) / 1024, double(statusKb("RssFile:")) / 1024,
      double(statusKb("VmHWM:")) / 1024);
  s.reset();
  return 0;
}

}  // namespace

// Exit status 2 means an unknown or absent mode; the modes themselves return 1 on failure.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "synth") return synth(argc, argv);
  if (mode == "open") return openIndex(argc, argv);
  if (mode == "session") return session(argc, argv);
  if (mode == "forms") {
    return compareForms(option(argc, argv, "--catalog", ""), option(argc, argv, "--work", "/tmp"),
                        size_t(std::atol(option(argc, argv, "--tracks", "1000000").c_str())));
  }
  std::fprintf(stderr, "usage: kavlo-catalog-index-bench synth|open|session|forms ...\n");
  return 2;
}
