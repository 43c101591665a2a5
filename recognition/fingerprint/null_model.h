// The chance model behind the match threshold. A query that is not in the catalog still collects
// hits, and its hits still fall into some alignment cells by chance; the more tracks and hours
// the catalog holds, the more cells there are and the more evidence the best of them reaches.
// The model treats the hits a track draws as scattered at random over that track's cells
// (reference start x frequency offset, each as wide as the fit's inlier tolerances) and adds up,
// over every track that drew hits, how many cells chance alone would fill with a given evidence.
// A match must lie where that expected number stays below config.falseMatchOdds, so the bar
// rises with the catalog (more tracks draw hits, longer tracks have more cells) and with noisy
// queries (more hits), rather than sitting at one catalog's tuned value.
//
// CatalogStatistics are the catalog totals the model needs, taken from the index a session reads
// (PostingLookup::totals).
#pragma once

#include <cstdint>
#include <span>

#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/posting.h"

namespace kavlo::recognition {

struct CatalogStatistics {
  uint64_t trackCount = 0;
  double totalSeconds = 0;  // reference audio in the catalog
};

CatalogStatistics statisticsOf(const CatalogTotals& totals);

// P(X >= k) for X Poisson with mean lambda.
double poissonTail(double lambda, int k);

class NullModel {
 public:
  NullModel(const FingerprintConfig& config, const CatalogStatistics& statistics);

  // Alignment cells of one track of average length.
  double cellsPerTrack() const { return cellsPerTrack_; }
  // The expected number of alignments, over all tracks, that chance fills with at least
  // `evidence` given the hits each track drew (one count per track; zeros may be left out).
  double chanceAlignments(std::span<const uint32_t> hitsPerTrack, int evidence) const;
  // The same for a query whose chance hits cluster by cellShare (in place of
  // config.chanceCellShare).
  double chanceAlignments(std::span<const uint32_t> hitsPerTrack, int evidence,
                          double cellShare) const;
  // How much this query's chance hits cluster, read off the best alignment chance gave it (the
  // best other recording, `runnerUp`): the cell share at which the model expects two alignments
  // that good (that one and the best, if the best is chance too), within
  // [config.minChanceCellShare, config.chanceCellShare]. Hits of noise scatter evenly and the
  // best chance alignment stays low; music on music clusters.
  double cellShareOf(std::span<const uint32_t> hitsPerTrack, int runnerUp) const;
  // The smallest evidence at or above config.minEvidence that chance reaches less often than
  // config.falseMatchOdds for these hit counts (at config.chanceCellShare, or at cellShare).
  int evidenceThreshold(std::span<const uint32_t> hitsPerTrack, double cellShare = 0) const;
  // The least clustered share cellShareOf gives.
  double minCellShare() const { return minCellShare_; }

 private:
  double falseMatchOdds_;
  int minEvidence_;
  double cells_;  // cells of a track at a cell share of 1
  double cellShare_;
  double minCellShare_;
  double cellsPerTrack_;
  // Cells a track's hits spread over at a cell share of 1: cells_, or with guided pairs the
  // cells of the offset range its pairs were probed over (the triplets still searched every
  // offset, so the cells chance may fill stay cells_).
  double hitCells_;
  // With guided pairs only the targets' tracks draw hits, but the triplets chose them from every
  // track: the chance the model sums over those few stands for every track's.
  bool guided_ = false;
  double trackCount_ = 0;
};

}  // namespace kavlo::recognition
