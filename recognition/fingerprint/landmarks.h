// Fourth analysis step: landmark pairs and their hashes. Each peak (the anchor) pairs with the
// first fanOut later peaks in its target zone. A pair is described by quantities that a speed
// change leaves alone or moves predictably: the log-frequency difference (unchanged, since a
// speed factor is a constant shift on the log axis), the time difference (scaled by the speed
// factor, so lookups probe a small range of it) and a coarse anchor frequency bucket (shifted by
// at most a few bins, so lookups probe the neighbouring bucket).
//
// Reference pairs get one exact hash; query pairs probe every hash a reference pair could have
// had within the speed range the configuration covers.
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
  int pairLogStep = 0;   // log-frequency difference in pairLogBinStep steps (signed)
  float pairFrames = 0;  // time difference in frames (> 0)
};

// Streams peaks (in frame order) into landmarks; an anchor's pairs are final when emitted.
class LandmarkBuilder {
 public:
  LandmarkBuilder(const FingerprintConfig& config, int fanOut);
  void addPeak(const Peak& peak, std::vector<Landmark>& out);

 private:
  struct Anchor {
    Peak peak;
    int pairs = 0;
  };
  FingerprintConfig config_;
  int fanOut_;
  std::deque<Anchor> anchors_;
};

// All landmarks of a peak list.
std::vector<Landmark> buildLandmarks(const PeakList& peaks, const FingerprintConfig& config,
                                     int fanOut);

// Hash layout: (anchor bucket, pair log step, pair frames) packed into one number.
class LandmarkHasher {
 public:
  explicit LandmarkHasher(const FingerprintConfig& config);
  uint32_t hashCount() const { return hashCount_; }
  // The reference hash of a landmark.
  uint32_t referenceHash(const Landmark& landmark) const;
  // The hashes a reference landmark could have for this query landmark at any speed in range.
  void queryHashes(const Landmark& landmark, std::vector<uint32_t>& out) const;
  // Decodes a hash's whole-frame time difference (for checking a hit's speed).
  int pairFramesOfHash(uint32_t hash) const { return int(hash % uint32_t(frameValues_)); }

 private:
  uint32_t pack(int bucket, int logStep, int frames) const;
  FingerprintConfig config_;
  int bucketCount_ = 0;
  int logStepMax_ = 0;
  int frameValues_ = 0;
  uint32_t hashCount_ = 0;
  double maxShiftLogBins_ = 0;
};

}  // namespace kavlo::recognition
