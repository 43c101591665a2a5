// Hit collection for an index that holds pairs and triplets (FingerprintConfig::guidedPairs).
// Every query triplet is looked up: a triplet's lookups do not grow with the speed range, and its
// hits carry their own speed. The strongest triplet alignments of the last guideSeconds are the
// coarse estimate: a few (track, frequency offset, speed) targets. The query's pairs are then
// probed only at those targets, within guideLogBins of the offset and at the target's speed, and
// only the target track's postings become hits. So the hits an evaluation holds are bounded by the
// targets, whatever the catalog's size, while the pairs, which outlast noise better than
// triplets, still supply the evidence.
//
// A target that appears late is caught up on the pairs of the last guideSeconds; no pair is
// probed twice for the same track at the same place, so every hit is counted once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/matcher.h"
#include "recognition/fingerprint/peak.h"
#include "recognition/fingerprint/posting.h"
#include "recognition/fingerprint/triplet_window.h"

namespace kavlo::recognition {

class PairVoteTargets;

// Where the triplets align: a track, the query - reference log-frequency offset and the speed
// (reference frames per query frame), with the triplet hits behind it.
struct ProbeTarget {
  uint32_t track = 0;
  double logOffset = 0;
  double speed = 1;
  int votes = 0;
};

// The coarse estimate: triplet hits voted into (track, frequency offset, reference start) cells;
// the strongest cell of each of the `count` strongest tracks (at least minVotes votes), strongest
// first, with the median offset of its hits and their speed: the slope of reference time against
// query time where the hits cover enough of the query to measure it, else their median speed.
std::vector<ProbeTarget> strongestTargets(std::span<const Hit> tripletHits,
                                          const FingerprintConfig& config, size_t count,
                                          int minVotes);

// Storage strongestTargets keeps from one call to the next, so that an estimate allocates only
// when the window grows.
struct TargetScratch {
  struct Keyed {
    uint64_t key;
    uint32_t index;
  };
  struct Run {
    size_t begin;
    size_t end;
  };
  std::vector<uint64_t> keys;
  std::vector<uint8_t> cellCounts;  // saturating, indexed by a hash of the key
  std::vector<Keyed> keyed;
  std::vector<Run> runs;
  std::vector<double> values;
  std::vector<uint32_t> members;
  // The windowed form: (largest group, slot) of the tracks that may hold a target, and the
  // strongest cell of each visited track.
  struct Best {
    uint32_t votes;
    uint64_t key;
    uint32_t slot;
  };
  std::vector<std::pair<uint32_t, uint32_t>> candidates;
  std::vector<Best> best;
  std::vector<Hit> trackHits;
};

// The same, with its storage reused.
std::vector<ProbeTarget> strongestTargets(std::span<const Hit> tripletHits,
                                          const FingerprintConfig& config, size_t count,
                                          int minVotes, TargetScratch& scratch);

// The group of a triplet hit in a TripletWindow: its frequency-offset bin (cells never span two).
uint32_t tripletCellGroup(const Hit& hit, const FingerprintConfig& config);

// The same over a window of triplet hits, as if its hits were given in the order they came,
// reading only the tracks that can compete.
std::vector<ProbeTarget> strongestTargets(const TripletWindow& window,
                                          const FingerprintConfig& config, size_t count,
                                          int minVotes, TargetScratch& scratch);

// What the probes did, as plain figures for the decision side.
struct GuidedProbeStats {
  // Width in log bins of the frequency-offset range a target's pairs are probed over (the whole
  // speed range for plain pairs): chance hits of a track spread over this range, not the range
  // of every speed.
  double probedLogBins = 0;
  uint64_t tripletHits = 0;
  uint64_t pairLookups = 0;
  // Pair postings the probes met, before they were filtered by track and place, and the hits
  // kept.
  uint64_t pairPostingsMet = 0;
  uint64_t pairHitsKept = 0;
};

class GuidedPairCollector {
 public:
  GuidedPairCollector(const PostingLookup& index, const FingerprintConfig& config);
  ~GuidedPairCollector();

  // Feeds peaks in frame order (last: the end of the peaks) and appends the pair hits they and
  // any new target give. A caught-up hit may be older than hits appended before it.
  void addPeaks(std::span<const Peak> peaks, bool last, std::vector<Hit>& out);
  // Estimates the targets again from every triplet hit held and probes them, so that a track
  // that began since the last estimate has its pair hits before a decision is made.
  void settle(std::vector<Hit>& out);

  double newestAnchorFrame() const { return newestAnchorFrame_; }
  const std::vector<ProbeTarget>& targets() const { return targets_; }
  const GuidedProbeStats& stats() const { return stats_; }
  size_t heldTripletHits() const { return tripletWindow_.size(); }
  size_t heldPairs() const { return pairs_.size(); }

 private:
  struct HeldPair {
    uint64_t seq;
    Landmark landmark;
  };
  // The pairs [fromSeq, toSeq) probed for one target.
  struct Probe {
    ProbeTarget target;
    uint64_t fromSeq;
    uint64_t toSeq;
  };
  class ShiftedLookup;

  void estimate();
  void probe(std::vector<Hit>& out);
  bool isTempo(const ProbeTarget& target) const;
  double slackOf(const ProbeTarget& target, const Landmark& query) const;
  bool accepts(const ProbeTarget& target, const Landmark& query, float logOffset,
               float referenceFarFrames) const;

  FingerprintConfig config_;
  FingerprintConfig pairConfig_;
  const PostingLookup& index_;
  std::unique_ptr<ShiftedLookup> tripletIndex_;
  std::unique_ptr<PairVoteTargets> pairVote_;  // targets the triplets miss in noise
  LandmarkHasher pairHasher_;
  HitCollector tripletCollector_;
  size_t stopLimit_;
  LandmarkBuilder pairBuilder_;
  LandmarkBuilder tripletBuilder_;
  std::vector<Landmark> landmarks_;
  TripletWindow tripletWindow_;
  std::vector<Hit> scratchHits_;
  TargetScratch targetScratch_;
  std::deque<HeldPair> pairs_;
  uint64_t nextSeq_ = 0;
  std::vector<ProbeTarget> targets_;
  std::vector<Probe> probes_;
  std::vector<std::pair<uint32_t, uint32_t>> hashTargets_;  // (hash, probe), per landmark
  std::vector<uint32_t> hashes_;
  std::vector<PostingHit> postings_;
  double newestAnchorFrame_ = -1e300;
  double estimatedAtFrame_ = -1e300;
  uint64_t estimatedVersion_ = ~uint64_t(0);  // the triplet window the targets were made from
  GuidedProbeStats stats_;
};

}  // namespace kavlo::recognition
