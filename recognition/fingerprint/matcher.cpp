#include "recognition/fingerprint/matcher.h"

#include <algorithm>
#include <cmath>

namespace kavlo::recognition {
namespace {

constexpr int kCandidateCells = 12;
constexpr int kFitRounds = 3;
constexpr int64_t kTimeBinBias = int64_t(1) << 34;

double speedOfLogOffset(double logOffset, const FingerprintConfig& config) {
  return std::exp2(logOffset / config.binsPerOctave);
}

uint64_t cellKey(uint32_t track, int64_t offsetBin, int64_t timeBin) {
  return (uint64_t(track) << 44) | (uint64_t(offsetBin + 128) << 36) |
         uint64_t(timeBin + kTimeBinBias);
}

struct Cell {
  uint32_t track;
  int64_t offsetBin;
  int64_t timeBin;
  int votes;
};

Cell cellOfKey(uint64_t key, int votes) {
  return Cell{uint32_t(key >> 44), int64_t((key >> 36) & 0xff) - 128,
              int64_t(key & ((uint64_t(1) << 36) - 1)) - kTimeBinBias, votes};
}

double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
  return values[mid];
}

// Fits reference frame = start + speed * (query frame - origin) to the members of one cell,
// dropping outliers; returns the alignment with its inlier count.
Alignment fitCell(const Cell& cell, std::span<const Hit> hits, double origin,
                  const FingerprintConfig& config, AlignmentScratch& scratch) {
  const double cellOffset = double(cell.offsetBin) * config.voteLogBins;
  const double cellStart = (double(cell.timeBin) + 0.5) * config.voteTimeFrames;
  auto& members = scratch.members;
  members.clear();
  for (const Hit& hit : hits) {
    if (hit.track != cell.track) continue;
    if (std::abs(hit.logOffset - cellOffset) > config.inlierLogBins) continue;
    const double speed = speedOfLogOffset(hit.logOffset, config);
    const double start = hit.referenceFrame - speed * (hit.queryFrame - origin);
    if (std::abs(start - cellStart) > 1.5 * config.voteTimeFrames) continue;
    members.push_back(&hit);
  }
  Alignment a;
  a.track = cell.track;
  if (members.empty()) return a;
  auto& values = scratch.values;
  values.clear();
  for (const Hit* hit : members) values.push_back(hit->logOffset);
  a.logOffset = median(values);
  a.speed = speedOfLogOffset(a.logOffset, config);
  values.clear();
  for (const Hit* hit : members) {
    values.push_back(hit->referenceFrame - a.speed * (hit->queryFrame - origin));
  }
  a.referenceStartFrame = median(values);
  const double minSpeed = 1 / (1 + config.maxSpeedChange);
  const double maxSpeed = 1 + config.maxSpeedChange;
  for (int round = 0; round < kFitRounds; ++round) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0, first = 1e300, last = -1e300;
    double newest = -1e300;
    for (const Hit* hit : members) {
      const double x = hit->queryFrame - origin;
      const double y = hit->referenceFrame;
      if (std::abs(y - a.referenceStartFrame - a.speed * x) > config.inlierTimeFrames) continue;
      sx += x, sy += y, sxx += x * x, sxy += x * y, n += 1;
      first = std::min(first, x), last = std::max(last, x);
      newest = std::max<double>(newest, hit->queryFrame);
    }
    a.lastInlierFrame = newest;
    a.inliers = int(n);
    a.spanFrames = n > 0 ? last - first : 0;
    if (n < 3) break;
    // A fit of the slope needs the inliers to cover some time; otherwise keep the speed from the
    // frequency offset and refit only the start.
    const double variance = sxx / n - (sx / n) * (sx / n);
    if (a.spanFrames >= 1.5 * config.framesPerSecond() && variance > 0) {
      a.speed = std::clamp((sxy / n - (sx / n) * (sy / n)) / variance, minSpeed, maxSpeed);
    }
    a.referenceStartFrame = (sy - a.speed * sx) / n;
  }
  values.clear();
  auto& moments = scratch.keys;
  moments.clear();
  for (const Hit* hit : members) {
    const double x = hit->queryFrame - origin;
    if (std::abs(hit->referenceFrame - a.referenceStartFrame - a.speed * x) <=
        config.inlierTimeFrames) {
      values.push_back(hit->logOffset);
      moments.push_back(uint64_t(std::max(0.0, std::floor(x / config.evidenceFrames))));
    }
  }
  if (!values.empty()) a.logOffset = median(values);
  // Evidence counts the distinct moments of the query that agree, so that one chord whose many
  // peaks happen to coincide counts once.
  std::sort(moments.begin(), moments.end());
  a.evidence = int(std::unique(moments.begin(), moments.end()) - moments.begin());
  return a;
}

}  // namespace

void collectHits(const FingerprintIndex& index, const Landmark& query,
                 const FingerprintConfig& config, std::vector<uint32_t>& hashScratch,
                 std::vector<Hit>& out) {
  const LandmarkHasher& hasher = index.hasher();
  hashScratch.clear();
  hasher.queryHashes(query, hashScratch);
  const double maxShift = config.binsPerOctave * std::log2(1 + config.maxSpeedChange);
  const double slack = 0.5 + config.pairTimeToleranceFrames;
  for (uint32_t hash : hashScratch) {
    const int referenceFrames = hasher.pairFramesOfHash(hash);
    for (const IndexEntry& entry : index.lookup(hash)) {
      const float logOffset = query.anchorLogBin - entry.anchorLogBin;
      if (std::abs(logOffset) > maxShift) continue;
      // The pair's time difference must agree with the speed its frequency offset implies.
      const double speed = speedOfLogOffset(logOffset, config);
      if (std::abs(query.pairFrames * speed - referenceFrames) > slack) continue;
      out.push_back(Hit{entry.track, query.anchorFrame, entry.anchorFrame, logOffset});
    }
  }
}

float confidenceOf(int evidence, int runnerUp, double spanSeconds,
                   const FingerprintConfig& config) {
  // Random hits of an unknown query pile up to a handful per cell; the margin over the best
  // other track discounts that background, and evidence spread over time counts fully only once
  // it covers about a second.
  const double background = std::max(double(runnerUp), double(config.minEvidence) * 0.5);
  const double margin = std::max(0.0, double(evidence) - background);
  const double spread = std::clamp(0.4 + 0.6 * spanSeconds, 0.4, 1.0);
  return float(std::clamp((1.0 - std::exp(-margin / 8.0)) * spread, 0.0, 1.0));
}

Alignment alignHits(std::span<const Hit> hits, double originFrame, const FingerprintConfig& config,
                    AlignmentScratch& scratch, double recentFromFrame) {
  Alignment best;
  if (hits.empty()) return best;
  auto& keys = scratch.keys;
  keys.clear();
  for (const Hit& hit : hits) {
    const double speed = speedOfLogOffset(hit.logOffset, config);
    const double start = hit.referenceFrame - speed * (hit.queryFrame - originFrame);
    keys.push_back(cellKey(hit.track, std::lround(hit.logOffset / config.voteLogBins),
                           int64_t(std::floor(start / config.voteTimeFrames))));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Cell> cells;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    cells.push_back(cellOfKey(keys[i], int(j - i)));
    i = j;
  }
  const size_t keep = std::min<size_t>(cells.size(), kCandidateCells);
  std::partial_sort(cells.begin(), cells.begin() + std::ptrdiff_t(keep), cells.end(),
                    [](const Cell& a, const Cell& b) {
                      return a.votes != b.votes ? a.votes > b.votes : a.track < b.track;
                    });
  Alignment second;  // best alignment of another track than best's
  for (size_t c = 0; c < keep; ++c) {
    Alignment a = fitCell(cells[c], hits, originFrame, config, scratch);
    if (a.lastInlierFrame < recentFromFrame) continue;
    if (a.evidence > best.evidence) {
      if (best.evidence > 0 && best.track != a.track) second = best;
      best = a;
    } else if (a.track != best.track && a.evidence > second.evidence) {
      second = a;
    }
  }
  if (best.evidence == 0) return Alignment{};
  best.runnerUp = second.track != best.track ? second.evidence : 0;
  best.confidence = confidenceOf(best.evidence, best.runnerUp,
                                 best.spanFrames / config.framesPerSecond(), config);
  best.found = best.evidence >= config.minEvidence && best.confidence >= config.minConfidence;
  return best;
}

}  // namespace kavlo::recognition
