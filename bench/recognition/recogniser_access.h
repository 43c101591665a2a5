// Everything the recognition benchmark needs from the recogniser's own code, in one place: read a
// catalog's tracks and peaks, file a made-up track into a catalog, listen to audio with an index
// held in this process. The rest of the benchmark drives the real executables and knows nothing
// of the recogniser's classes, so a change of the catalog store, the index or the matcher means
// adapting this file only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::bench {

// One catalog track with the spectral peaks it was filed with (opaque here).
struct ReferenceTrack {
  std::string title;
  std::string sourceFile;
  double seconds = 0;
  struct Peaks;
  std::shared_ptr<const Peaks> peaks;
};

struct CatalogSummary {
  int64_t tracks = 0;
  double hours = 0;
};

// Every track of a catalog with its peaks; empty and error set on failure.
std::vector<ReferenceTrack> readReferenceTracks(const std::string& catalogPath, std::string& error);
std::optional<CatalogSummary> summariseCatalog(const std::string& catalogPath, std::string& error);

// What a catalog's index depends on beyond its peaks: the hashing scheme and settings the
// postings are made under and the segment file format. Two catalogs of the same peaks and
// another scheme differ only in their index (a reindex turns one into the other). hashing: the
// kind the catalogs are made with ("pairs", "guided"; empty: the build's default).
std::string indexScheme(const std::string& hashing = "");
// A digest of the tracks' peaks and of the settings the transformed tracks are made with.
std::string peaksDigest(const std::vector<ReferenceTrack>& tracks);

// A distinct track made from a real one: every peak moved by `semitones` on the log-frequency
// axis (beyond the speed range, so it is no speed change of its source), both axes warped
// smoothly by a warp of its own (drawn from seed), and the track cut into segments of about
// segmentSeconds that are put in a shuffled order.
ReferenceTrack transformTrack(const ReferenceTrack& source, double semitones, double segmentSeconds,
                              uint32_t seed, const std::string& title,
                              const std::string& sourceFile);

// The share of a's distinct landmark hashes (as the index files them) that b files too.
double sharedHashShare(const ReferenceTrack& a, const ReferenceTrack& b);

// Writes tracks into a catalog through the catalog's own store.
class CatalogFiler {
 public:
  ~CatalogFiler();
  // With hashing, a catalog of another kind is converted first.
  static std::unique_ptr<CatalogFiler> open(const std::string& catalogPath, std::string& error,
                                            const std::string& hashing = "");
  bool fileTrack(const ReferenceTrack& track, std::string& error);

 private:
  struct Store;
  explicit CatalogFiler(std::unique_ptr<Store> store);
  std::unique_ptr<Store> store_;
};

// What the recogniser said at one evaluation.
struct Heard {
  double audioSeconds = 0;
  bool match = false;
  std::string title;
  double matchOffset = 0;
  double skew = 0;
  double confidence = 0;
};

struct Listening {
  std::vector<Heard> reports;
  std::vector<double> evaluationCpuSeconds;  // thread CPU time of each call that evaluated
};

// A catalog opened for recognising in this process, shared by any number of threads.
class Recogniser {
 public:
  ~Recogniser();
  static std::unique_ptr<Recogniser> open(const std::string& catalogPath, std::string& error);
  // Streams mono audio in 2048-frame buffers, as the microphone delivers it.
  Listening listen(const float* mono, size_t frames, double rate) const;

 private:
  struct State;
  explicit Recogniser(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kavlo::bench
