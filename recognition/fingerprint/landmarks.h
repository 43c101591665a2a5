// Fourth analysis step: landmark triplets and their hashes. Each peak (the anchor) takes the
// first fanOut later peaks in its target zone as its targets, and forms triplets with two of
// them. A triplet is hashed by quantities that neither a speed change (time and pitch together,
// as a turntable) nor a tempo change (time alone, pitch kept) moves: the log-frequency
// differences of the two targets from the anchor (a speed factor is a constant shift on the log
// axis, so differences stay) and the ratio of the two time differences (both scale by the same
// factor). The one quantity in the hash that a speed change does move is a coarse anchor
// frequency band, wide enough that a query reaches at most two bands, so that a query triplet
// needs at most a handful of lookups (two bands, two ratio levels at a level's edge) whatever the
// speed within the range: never one per speed step.
//
// What the hash leaves out travels in the posting's 32-bit value: the anchor's reference frame,
// its log frequency within the band and the anchor-to-far-target time. A hit thereby carries
// both the pitch offset and the time ratio, so each hit knows its own speed.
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
  // Log-frequency differences target - anchor in pairLogBinStep steps (signed), for the nearer
  // and the farther target in time.
  int nearLogStep = 0;
  int farLogStep = 0;
  float nearFrames = 0;  // time from the anchor to the nearer target (> 0)
  float farFrames = 0;   // time from the anchor to the farther target (>= nearFrames)
};

// Streams peaks (in frame order) into triplets. An anchor's triplets are emitted once its
// targets are complete (fanOut found, or the zone has passed). maxTriplets bounds the triplets
// of one anchor, taken in the order of their targets (1,2), (1,3), (2,3), (1,4), (2,4), ...; 0
// means every pair of targets.
//
// strongPerBand, when positive, first thins the peaks to the strongest strongPerBand of each
// peak-picking tile and band: the peaks most likely to outlast noise, so that all three peaks of
// a triplet survive together more often. It delays the triplets by one tile.
class LandmarkBuilder {
 public:
  LandmarkBuilder(const FingerprintConfig& config, int fanOut, int maxTriplets = 0,
                  double zoneFrames = 0, int strongPerBand = 0);
  void addPeak(const Peak& peak, std::vector<Landmark>& out);
  // End of the peaks: emits the anchors still waiting for targets.
  void flush(std::vector<Landmark>& out);

 private:
  struct Anchor {
    Peak peak;
    std::vector<Peak> targets;
  };
  void addStrongPeak(const Peak& peak, std::vector<Landmark>& out);
  void releaseTile(std::vector<Landmark>& out);
  void emit(const Anchor& anchor, std::vector<Landmark>& out) const;
  FingerprintConfig config_;
  int fanOut_;
  int maxTriplets_;
  double zoneFrames_;
  int strongPerBand_;
  double bandWidth_ = 0;
  int64_t tile_ = -1;
  std::vector<Peak> tilePeaks_;
  std::deque<Anchor> anchors_;
};

// All triplets of a peak list (reference side when maxTriplets is the reference's).
std::vector<Landmark> buildLandmarks(const PeakList& peaks, const FingerprintConfig& config,
                                     int fanOut, int maxTriplets = 0, double zoneFrames = 0,
                                     int strongPerBand = 0);
// The reference triplets of a track's peaks, as the catalog files them.
std::vector<Landmark> referenceLandmarks(const PeakList& peaks, const FingerprintConfig& config);

// The reference side of a triplet, as a hit unpacks it from a posting's value.
struct ReferencePoint {
  float frame = 0;      // anchor frame
  float logBin = 0;     // anchor log frequency
  float farFrames = 0;  // anchor-to-far-target time
};

// Hash layout: (anchor band, near log step, far log step, time-ratio level) packed into one
// number; value layout: anchor frame (whole frames, kFrameBits), anchor log bin within its band
// (in 1/2^kLogBits of the band), far time (half frames, kFarBits).
class LandmarkHasher {
 public:
  static constexpr int kFrameBits = 19;
  static constexpr int kLogBits = 7;
  static constexpr int kFarBits = 6;
  static constexpr uint32_t kNoValue = ~uint32_t(0);

  explicit LandmarkHasher(const FingerprintConfig& config);
  uint32_t hashCount() const { return hashCount_; }
  // The reference hash of a triplet.
  uint32_t referenceHash(const Landmark& landmark) const;
  // The reference value of a triplet, or kNoValue when its anchor lies beyond the frames a value
  // holds (audio after about 2 h 20 min of one file).
  uint32_t referenceValue(const Landmark& landmark) const;
  ReferencePoint unpack(uint32_t hash, uint32_t value) const;
  // The hashes a reference triplet could have for this query triplet at any speed or tempo in
  // range: at most four (two anchor bands, two ratio levels), whatever the range.
  void queryHashes(const Landmark& landmark, std::vector<uint32_t>& out) const;

 private:
  uint32_t pack(int band, int nearStep, int farStep, int level) const;
  FingerprintConfig config_;
  double bandWidth_ = 0;  // log bins
  int bandCount_ = 0;
  int logStepMax_ = 0;
  int steps_ = 0;
  uint32_t hashCount_ = 0;
  double maxShiftLogBins_ = 0;
};

}  // namespace kavlo::recognition
