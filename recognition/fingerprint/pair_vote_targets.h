// A second source of guided-pairs targets that outlasts noise: a coarse pair vote. In pink noise
// or a room, three peaks of a triplet survive together far less often than the two of a pair, so
// the true track often gathers too few triplet votes to become a target at all. Here a bounded
// sample of the query's pairs is looked up across the whole catalog at the nominal speed (no
// speed or pitch change: noise and rooms leave both alone), each posting voting for its (track,
// reference start) cell. A cell's start does not move with the query's time, so the counts are
// kept as the pairs come and go; the strongest cells become targets beside the triplets'.
//
// The cost is bounded per second of audio: at most pairVoteLookupsPerSecond pairs are looked up
// and about pairVotePostingsPerSecond postings decoded (in a large catalog the second bound binds
// first), a hash filed more than pairVoteStopFactor times as often as the mean is skipped
// undecoded, and at most pairVoteMaxVotes votes are held.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/guided_pairs.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/posting.h"

namespace kavlo::recognition {

// Counts of (track, reference start) cells with removal: open addressing with linear probing
// and backward-shift deletion, one 64-bit word a cell (the key in the low 48 bits, the count in
// the high 16). The capacity is fixed when made, so counting never allocates.
class CellCounts {
 public:
  static constexpr uint64_t kKeyMask = (uint64_t(1) << 48) - 1;
  // Room for at least `cells` distinct cells at a load of one half or less.
  explicit CellCounts(size_t cells);
  // Adds one to the key's count and returns the new count; 0 when the table is full.
  uint32_t add(uint64_t key);
  // Takes one from the key's count (a key not held is left alone).
  void remove(uint64_t key);
  uint32_t count(uint64_t key) const;
  size_t size() const { return size_; }

 private:
  size_t slotOf(uint64_t key) const;
  std::vector<uint64_t> slots_;  // 0: empty
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The cell key of a track and a reference start bin (a start = reference - query frame, in
// cells of voteTimeFrames).
uint64_t voteCellKey(uint32_t track, int64_t startBin);

struct PairVoteStats {
  uint64_t pairs = 0;  // query pairs looked up
  uint64_t lookups = 0;
  uint64_t postingsMet = 0;
  uint64_t votesHeld = 0;
};

class PairVoteTargets {
 public:
  // pairConfig: the settings the index's pairs were filed with; config: the session's.
  PairVoteTargets(const PostingLookup& index, const FingerprintConfig& pairConfig,
                  const FingerprintConfig& config);

  // Votes with a sample of these query pairs (in the order they came).
  void add(std::span<const Landmark> pairs);
  // Forgets the votes of pairs anchored before the frame.
  void dropBefore(double frame);
  // Appends to targets the strongest cells (at most pairVoteTargets, one a track, each with at
  // least pairVoteMinVotes votes over the cell and its stronger neighbour) of tracks that are no
  // target yet: a track the triplets name is probed where they place it (a tempo change, say,
  // whose short pairs also line up at the nominal speed).
  void addTargets(std::vector<ProbeTarget>& targets);

  const PairVoteStats& stats() const { return stats_; }
  size_t postingLimit() const { return postingLimit_; }

 private:
  struct Batch {
    float anchorFrame;
    size_t votes;  // votes cast for this pair
  };
  uint32_t supportOf(uint64_t key) const;
  void noteLeader(uint64_t key, uint32_t count);

  FingerprintConfig config_;
  const PostingLookup& index_;
  LandmarkHasher hasher_;
  size_t postingLimit_;
  double tokens_ = 0;
  double postingTokens_ = 0;
  double lastFrame_ = -1;
  float lastAnchor_ = -1;
  int takenAtAnchor_ = 0;
  CellCounts counts_;
  std::deque<uint64_t> votes_;
  std::deque<Batch> batches_;
  std::vector<uint64_t> leaders_;  // cells that reached the bar, perhaps fallen since
  std::vector<uint32_t> hashes_;
  std::vector<PostingHit> postings_;
  PairVoteStats stats_;
};

}  // namespace kavlo::recognition
