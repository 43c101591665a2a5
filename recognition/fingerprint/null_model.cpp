#include "recognition/fingerprint/null_model.h"

#include <algorithm>
#include <cmath>

namespace kavlo::recognition {

CatalogStatistics statisticsOf(const CatalogTotals& totals) {
  return CatalogStatistics{totals.trackCount, totals.totalSeconds};
}

double poissonTail(double lambda, int k) {
  if (k <= 0) return 1.0;
  if (!(lambda > 0)) return 0.0;
  // The first term of the tail, then the following ones until they stop adding.
  double term = std::exp(double(k) * std::log(lambda) - lambda - std::lgamma(double(k) + 1));
  double sum = term;
  for (int i = k + 1; i < k + 400 && term > sum * 1e-12; ++i) {
    term *= lambda / double(i);
    sum += term;
  }
  return std::min(1.0, sum);
}

NullModel::NullModel(const FingerprintConfig& config, const CatalogStatistics& statistics)
    : falseMatchOdds_(config.falseMatchOdds),
      minEvidence_(config.minEvidence),
      cellShare_(config.chanceCellShare),
      minCellShare_(std::min(config.minChanceCellShare, config.chanceCellShare)) {
  // One cell is as wide as the fit's tolerances: inlierTimeFrames either side in reference
  // start, inlierLogBins either side in frequency offset, over the speed range the lookups cover.
  // chanceCellShare widens it for the freedom the search has (best cells, refits).
  const double fps = config.framesPerSecond();
  const double meanFrames = statistics.trackCount > 0
                                ? statistics.totalSeconds * fps / double(statistics.trackCount)
                                : 0.0;
  const double offsetRange = 2 * config.binsPerOctave * std::log2(1 + config.maxSpeedChange);
  const double startCells = std::max(1.0, meanFrames / (2 * config.inlierTimeFrames));
  const double offsetCells = std::max(1.0, offsetRange / (2 * config.inlierLogBins));
  cells_ = startCells * offsetCells;
  cellsPerTrack_ = std::max(1.0, cells_ / cellShare_);
  // With guided pairs a track's pairs are probed only within guideLogBins of one offset, and its
  // chance hits crowd into that range.
  const double probedCells =
      config.guidedPairs
          ? std::min(offsetCells, std::max(1.0, config.guideLogBins / config.inlierLogBins))
          : offsetCells;
  hitCells_ = startCells * probedCells;
  guided_ = config.guidedPairs;
  trackCount_ = double(statistics.trackCount);
}

double NullModel::chanceAlignments(std::span<const uint32_t> hitsPerTrack, int evidence) const {
  return chanceAlignments(hitsPerTrack, evidence, cellShare_);
}

double NullModel::chanceAlignments(std::span<const uint32_t> hitsPerTrack, int evidence,
                                   double cellShare) const {
  const double cells = std::max(1.0, cells_ / cellShare);
  const double hitCells = std::max(1.0, hitCells_ / cellShare);
  double expected = 0;
  size_t drew = 0;
  for (uint32_t hits : hitsPerTrack) {
    if (hits == 0) continue;
    ++drew;
    if (hits < uint32_t(std::max(evidence, 1))) continue;  // a cell holds at most the track's hits
    expected += cells * poissonTail(double(hits) / hitCells, evidence);
  }
  if (guided_ && drew > 0) expected *= std::max(1.0, trackCount_ / double(drew));
  return expected;
}

double NullModel::cellShareOf(std::span<const uint32_t> hitsPerTrack, int runnerUp) const {
  // The expected count grows with the share; find where it reaches two (bisection on a log
  // scale, to a few per cent).
  constexpr double kExpected = 2.0;
  if (chanceAlignments(hitsPerTrack, runnerUp, cellShare_) <= kExpected) return cellShare_;
  if (chanceAlignments(hitsPerTrack, runnerUp, minCellShare_) >= kExpected) return minCellShare_;
  double low = minCellShare_, high = cellShare_;
  for (int i = 0; i < 8; ++i) {
    const double mid = std::sqrt(low * high);
    (chanceAlignments(hitsPerTrack, runnerUp, mid) < kExpected ? low : high) = mid;
  }
  return high;
}

int NullModel::evidenceThreshold(std::span<const uint32_t> hitsPerTrack, double cellShare) const {
  const double share = cellShare > 0 ? cellShare : cellShare_;
  int evidence = std::max(1, minEvidence_);
  while (chanceAlignments(hitsPerTrack, evidence, share) > falseMatchOdds_) ++evidence;
  return evidence;
}

}  // namespace kavlo::recognition
