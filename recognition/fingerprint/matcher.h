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
  // Postings a hash may hold and still be looked up (the stop list's bar; see
  // FingerprintConfig::stopListFactor).
  size_t stopLimit() const { return stopLimit_; }

 private:
  // The postings of one probe of the landmark (hashes_[probe]), at postings_[from, from + count).
  struct HashPostings {
    uint32_t probe = 0;
    size_t from = 0;
    size_t count = 0;
  };
  // Looks up hashes_ into postings_ and groups_ (FingerprintConfig::maxPostingsPerLandmark).
  void lookUp();

  const PostingLookup& index_;
  FingerprintConfig config_;
  LandmarkHasher hasher_;
  size_t stopLimit_;
  std::vector<uint32_t> hashes_;
  std::vector<PostingHit> postings_;
  std::vector<HashPostings> groups_;
};

// One catalog track that the aligned audio matches. Several tracks holding the same recording
// each give one.
struct AlignedItem {
  uint32_t track = 0;
  double referenceStartFrame = 0;
  double speed = 1;
  double logOffset = 0;
  int evidence = 0;
};

struct Alignment {
  bool found = false;
  uint32_t track = 0;
  double referenceStartFrame = 0;  // reference frame aligned with the query's originFrame
  double speed = 1;                // reference frames per query frame
  double hitSpeed = 1;             // median speed the inliers' lookups gave them
  double logOffset = 0;            // median query - reference log-frequency offset
  int inliers = 0;                 // hits that agree with the fit
  int evidence = 0;                // distinct query moments among the inliers
  int runnerUp = 0;                // evidence of the best different recording, over this span
  double spanFrames = 0;           // query time covered by the inliers
  double firstInlierFrame = 0;     // query frame of the oldest inlier
  double lastInlierFrame = 0;      // query frame of the newest inlier
  float confidence = 0;            // in [0, 1]
  // Expected number of alignments in the catalog that chance fills with this evidence (0 when
  // no chance model was given).
  double chanceAlignments = 0;
  // Every track whose alignment holds the same recording as this one (this track included),
  // lowest track first.
  std::vector<AlignedItem> items;
};

// Scratch storage reused across evaluations.
struct AlignmentCell {
  uint32_t track;
  int64_t offsetBin;
  int64_t timeBin;
  int votes;
};
struct FittedCandidate {
  Alignment alignment;
  bool eligible = false;
  bool played = false;   // chance cannot explain its evidence: the track really played
  size_t momentsAt = 0;  // the candidate's evidence moments in AlignmentScratch::candidateMoments
  size_t momentCount = 0;
};
struct AlignmentScratch {
  struct Slot {
    uint64_t key;
    int count;
    int recent;  // votes of recent hits
  };
  std::vector<Slot> table;
  std::vector<AlignmentCell> cells;
  std::vector<AlignmentCell> recentCells;
  std::vector<uint32_t> cellOrder;
  std::vector<AlignmentCell> chosenCells;
  std::vector<uint32_t> trackStarts;
  std::vector<uint32_t> trackFill;
  std::vector<uint32_t> hitsPerTrack;                // by track
  std::vector<uint32_t> chanceHits;                  // the hit counts the chance model is given
  std::vector<std::pair<double, double>> explained;  // query frames other recordings explain
  std::vector<Hit> grouped;                          // the hits grouped by track
  std::vector<FittedCandidate> fitted;
  std::vector<uint64_t> candidateMoments;
  std::vector<uint64_t> moments;
  std::vector<const Hit*> members;
  std::vector<double> values;
};

class NullModel;

// What an evaluation knows beyond the hits.
struct AlignmentContext {
  // Alignments without an inlier at or after this query frame are stale and never win.
  double recentFromFrame = -1e300;
  // The query frame up to which the hits are complete (the newest landmark anchor analysed);
  // an alignment whose evidence broke off well before it has stopped and never wins.
  double newestFrame = -1e300;
  // The newest query landmark anchor (no later one: nothing has been heard since).
  double newestAnchorFrame = -1e300;
  // The chance model; without one only minEvidence and minConfidence decide.
  const NullModel* nullModel = nullptr;
};

// The best alignment of the hits, with times measured from originFrame of the query. Only
// alignments still current compete (see AlignmentContext), so that a track that has stopped
// playing gives way at once. Tracks that align with the same audio moments at the same offset
// and speed hold the same recording: they are one match (items), and the runner-up that sets the
// confidence is the best different recording, counted over the same stretch of the query.
Alignment alignHits(std::span<const Hit> hits, double originFrame, const FingerprintConfig& config,
                    AlignmentScratch& scratch, const AlignmentContext& context);
Alignment alignHits(std::span<const Hit> hits, double originFrame, const FingerprintConfig& config,
                    AlignmentScratch& scratch, double recentFromFrame = -1e300);

// Confidence in [0, 1] from the best alignment's evidence and the runner-up's: a logistic
// function of the margin in units of the runner-up's spread (see the tunables).
float confidenceOf(int evidence, int runnerUp, const FingerprintConfig& config);

}  // namespace kavlo::recognition
