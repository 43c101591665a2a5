// Matching: query landmarks become hits (index entries whose pair fits the query pair at some
// speed in range), and the hits of a window are voted into (track, frequency offset, reference
// start) cells. The best cells are refined by a fit of reference time against query time, which
// gives the alignment (where in the track the window starts, how fast the query runs), the
// frequency skew (median log-frequency offset of the aligned hits) and the evidence the
// confidence is computed from. Pure functions of their inputs; called on the worker thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/posting.h"

namespace kavlo::recognition {

struct Hit {
  uint32_t track = 0;
  float queryFrame = 0;      // query anchor frame
  float referenceFrame = 0;  // reference anchor frame
  float logOffset = 0;       // query anchor log bin - reference anchor log bin
  float speed = 1;           // query speed that logOffset implies
};

// Turns query landmarks into hits against one index. Holds reused storage, so one collector
// serves one thread.
class HitCollector {
 public:
  HitCollector(const PostingLookup& index, const FingerprintConfig& config);
  // Appends the hits of one query landmark.
  void collect(const Landmark& query, std::vector<Hit>& out);

 private:
  const PostingLookup& index_;
  FingerprintConfig config_;
  LandmarkHasher hasher_;
  std::vector<uint32_t> hashes_;
  std::vector<PostingHit> postings_;
};

struct Alignment {
  bool found = false;
  uint32_t track = 0;
  double referenceStartFrame = 0;  // reference frame aligned with the query's originFrame
  double speed = 1;                // reference frames per query frame
  double logOffset = 0;            // median query - reference log-frequency offset
  int inliers = 0;                 // hits that agree with the fit
  int evidence = 0;                // distinct query moments among the inliers
  int runnerUp = 0;                // evidence of the best other track
  double spanFrames = 0;           // query time covered by the inliers
  double lastInlierFrame = 0;      // query frame of the newest inlier
  float confidence = 0;            // in [0, 1]
};

// Scratch storage reused across evaluations.
struct AlignmentCell {
  uint32_t track;
  int64_t offsetBin;
  int64_t timeBin;
  int votes;
};
struct AlignmentScratch {
  struct Slot {
    uint64_t key;
    int count;
  };
  std::vector<Slot> table;
  std::vector<AlignmentCell> cells;
  std::vector<uint32_t> trackStarts;
  std::vector<uint32_t> trackFill;
  std::vector<Hit> grouped;                  // the hits grouped by track
  std::vector<std::pair<int, bool>> fitted;  // evidence, eligible
  std::vector<uint64_t> moments;
  std::vector<const Hit*> members;
  std::vector<double> values;
};

// The best alignment of the hits, with times measured from originFrame of the query. Only
// alignments with an inlier at or after recentFromFrame compete, so that a track that has
// stopped playing gives way at once.
Alignment alignHits(std::span<const Hit> hits, double originFrame, const FingerprintConfig& config,
                    AlignmentScratch& scratch, double recentFromFrame = -1e300);

// Confidence in [0, 1] from the best alignment's evidence and the runner-up's: a logistic
// function of the margin in units of the runner-up's spread (see the tunables).
float confidenceOf(int evidence, int runnerUp, const FingerprintConfig& config);

}  // namespace kavlo::recognition
