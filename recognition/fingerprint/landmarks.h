// Fourth analysis step: landmarks and their hashes. Each peak (the anchor) takes the first fanOut
// later peaks in its target zone as its targets. A landmark is a pair (anchor, target) or a
// triplet (anchor and two targets), as FingerprintConfig::landmarkPeaks chooses.
//
// Pairs are hashed by the anchor's frequency bucket, the log-frequency difference and the time
// difference; a speed change moves the bucket and scales the time difference, so a query pair
// probes every hash its speed range allows.
//
// Triplets are hashed by quantities that neither a speed change (time and pitch together, as a
// turntable) nor a tempo change (time alone, pitch kept) moves: the log-frequency differences of
// the two targets from the anchor (a speed factor is a constant shift on the log axis) and the
// ratio of the two time differences (both scale by the same factor). The one quantity a speed
// change does move is a band of the anchor frequency, wide enough that a query reaches at most
// two bands; with two ratio levels at a level's edge a query triplet needs at most four lookups,
// whatever the speed range.
//
// What the hash leaves out travels in the posting's 32-bit value: the anchor's reference frame,
// its log frequency within the bucket or band and (triplets) the anchor-to-far-target time, so
// that each hit carries both its pitch offset and its time ratio, and with them its own speed.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/peak.h"

namespace kavlo::recognition {

struct Landmark {
  float anchorFrame = 0;
  float anchorLogBin = 0;
  // Log-frequency difference target - anchor in pairLogBinStep steps (signed) and time from the
  // anchor (> 0): of the nearer and the farther target in time. A pair has only its one target,
  // as the far one (near fields zero).
  int nearLogStep = 0;
  int farLogStep = 0;
  float nearFrames = 0;
  float farFrames = 0;
};

// Streams peaks (in frame order) into landmarks. An anchor's landmarks are emitted once its
// targets are complete (fanOut found, or the zone has passed). For triplets, maxTriplets bounds
// the triplets of one anchor, taken in the order of their targets (1,2), (1,3), (2,3), (1,4),
// (2,4), ...; 0 means every pair of targets.
class LandmarkBuilder {
 public:
  LandmarkBuilder(const FingerprintConfig& config, int fanOut, int maxTriplets = 0,
                  double zoneFrames = 0);
  // The builder of a query or of a reference track, as the configuration sets them.
  static LandmarkBuilder forQuery(const FingerprintConfig& config);
  static LandmarkBuilder forReference(const FingerprintConfig& config);

  void addPeak(const Peak& peak, std::vector<Landmark>& out);
  // End of the peaks: emits the anchors still waiting for targets.
  void flush(std::vector<Landmark>& out);

 private:
  struct Anchor {
    Peak peak;
    std::vector<Peak> targets;
  };
  void emit(const Anchor& anchor, std::vector<Landmark>& out) const;
  FingerprintConfig config_;
  int fanOut_;
  int maxTriplets_;
  double zoneFrames_;
  std::deque<Anchor> anchors_;
};

// All landmarks of a peak list with fanOut targets an anchor.
std::vector<Landmark> buildLandmarks(const PeakList& peaks, const FingerprintConfig& config,
                                     int fanOut, int maxTriplets = 0, double zoneFrames = 0);
// The landmarks of a query's or a reference track's peaks, as the configuration sets them.
std::vector<Landmark> queryLandmarks(const PeakList& peaks, const FingerprintConfig& config);
std::vector<Landmark> referenceLandmarks(const PeakList& peaks, const FingerprintConfig& config);

// The reference side of a landmark, as a hit unpacks it from a posting's hash and value.
struct ReferencePoint {
  float frame = 0;      // anchor frame
  float logBin = 0;     // anchor log frequency
  float farFrames = 0;  // anchor-to-(far-)target time
};

// Hash layout, pairs: (anchor bucket, log step, time difference in whole frames); triplets:
// (anchor band, near log step, far log step, time-ratio level). Value layout: anchor frame (whole
// frames, kFrameBits: a hit's offset is voted on in cells of several frames), then the anchor log
// bin within its bucket or band (pairs: kPairLogBits, in eighths of the 4-bin bucket; triplets:
// kLogBits, in 64ths of the 32-bin band: the targets a query names come from them) and, for
// triplets only, the far time (half frames, kFarBits; a pair's hash holds its time already). The
// index stores every bit, so no field is wider than the alignment needs.
class LandmarkHasher {
 public:
  static constexpr int kFrameBits = 20;
  static constexpr int kLogBits = 6;
  static constexpr int kFarBits = 6;
  static constexpr int kPairLogBits = 3;
  static constexpr uint32_t kNoValue = ~uint32_t(0);

  explicit LandmarkHasher(const FingerprintConfig& config);
  bool triplets() const { return triplets_; }
  uint32_t hashCount() const { return hashCount_; }
  // The reference hash of a landmark.
  uint32_t referenceHash(const Landmark& landmark) const;
  // The reference value of a landmark, or kNoValue when its anchor lies beyond the frames a value
  // holds (audio after about 4 h 40 min of one file).
  uint32_t referenceValue(const Landmark& landmark) const;
  ReferencePoint unpack(uint32_t hash, uint32_t value) const;
  // The hashes a reference landmark could have for this query landmark at any speed in range
  // (triplets: and any tempo): for triplets at most four, whatever the range.
  void queryHashes(const Landmark& landmark, std::vector<uint32_t>& out) const;
  // Pairs only: the hashes a reference pair could have for this query pair when the query's
  // anchor lies lowOffset to highOffset log bins above the reference's and the reference pair is
  // timeSpeed times as long (a probe at one known speed, or at one tempo with the pitch kept).
  // slackFrames widens the time tolerance (a speed known only coarsely).
  void pairHashesNear(const Landmark& landmark, double lowOffset, double highOffset,
                      double timeSpeed, double slackFrames, std::vector<uint32_t>& out) const;

 private:
  uint32_t packPair(int bucket, int logStep, int frames) const;
  uint32_t packTriplet(int band, int nearStep, int farStep, int level) const;
  int regionOf(uint32_t hash) const;
  void pairHashes(const Landmark& landmark, std::vector<uint32_t>& out) const;
  void tripletHashes(const Landmark& landmark, std::vector<uint32_t>& out) const;
  FingerprintConfig config_;
  bool triplets_ = false;
  double regionWidth_ = 0;  // log bins of an anchor bucket (pairs) or band (triplets)
  int regionCount_ = 0;
  int logStepMax_ = 0;
  int steps_ = 0;
  int frameValues_ = 0;
  int levels_ = 1;
  uint32_t hashCount_ = 0;
  double maxShiftLogBins_ = 0;
};

}  // namespace kavlo::recognition
