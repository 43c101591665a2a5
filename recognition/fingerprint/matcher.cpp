#include "recognition/fingerprint/matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "recognition/fingerprint/null_model.h"
#include "recognition/fingerprint/reference_postings.h"

namespace kavlo::recognition {
namespace {

constexpr size_t kCandidateTracks = 8;
constexpr int kFitRounds = 3;
constexpr int64_t kTimeBinBias = int64_t(1) << 34;

double speedOfLogOffset(double logOffset, const FingerprintConfig& config) {
  return std::exp2(logOffset / config.binsPerOctave);
}

constexpr uint64_t kEmptyKey = ~uint64_t(0);
constexpr double kFloorShift = 1 << 30;

uint64_t cellKey(uint32_t track, int64_t offsetBin, int64_t timeBin) {
  return (uint64_t(track) << 44) | (uint64_t(offsetBin + 128) << 36) |
         uint64_t(timeBin + kTimeBinBias);
}

using Cell = AlignmentCell;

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
Alignment fitCell(const Cell& cell, std::span<const Hit> ofTrack, double origin,
                  const FingerprintConfig& config, AlignmentScratch& scratch) {
  const double cellOffset = double(cell.offsetBin) * config.voteLogBins;
  const double cellStart = (double(cell.timeBin) + 0.5) * config.voteTimeFrames;
  auto& members = scratch.members;
  members.clear();
  for (const Hit& hit : ofTrack) {
    if (std::abs(hit.logOffset - cellOffset) > config.inlierLogBins) continue;
    const double start = hit.referenceFrame - hit.speed * (hit.queryFrame - origin);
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
  // The fit starts from the speed the hits carry: their pitch offset's, or for hits of a tempo
  // change (time without pitch) the time speed their lookup measured.
  values.clear();
  for (const Hit* hit : members) values.push_back(hit->speed);
  a.speed = median(values);
  a.hitSpeed = a.speed;
  values.clear();
  for (const Hit* hit : members) {
    values.push_back(hit->referenceFrame - a.speed * (hit->queryFrame - origin));
  }
  a.referenceStartFrame = median(values);
  const double minSpeed = 1 / (1 + config.maxSpeedChange);
  const double maxSpeed = 1 + config.maxSpeedChange;
  for (int round = 0; round < kFitRounds; ++round) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0, first = 1e300, last = -1e300;
    double newest = -1e300, oldest = 1e300;
    for (const Hit* hit : members) {
      const double x = hit->queryFrame - origin;
      const double y = hit->referenceFrame;
      if (std::abs(y - a.referenceStartFrame - a.speed * x) > config.inlierTimeFrames) continue;
      sx += x, sy += y, sxx += x * x, sxy += x * y, n += 1;
      first = std::min(first, x), last = std::max(last, x);
      newest = std::max<double>(newest, hit->queryFrame);
      oldest = std::min<double>(oldest, hit->queryFrame);
    }
    a.lastInlierFrame = newest;
    a.firstInlierFrame = oldest;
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
  auto& moments = scratch.moments;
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
  moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
  a.evidence = int(moments.size());
  return a;
}

// A fit along a time speed that is not its pitch offset's is a tempo change, and a tempo change
// keeps the pitch. Playback moves time and pitch together (a speed change) or the time alone (a
// key lock); a fit whose pitch moved as well pairs the two freedoms. Chance lines up hits at any
// such pairing (guided hits carry the time speed their target's triplets measured), and in music
// it does so far more often than the chance model counts, in fits too short for their slope to
// be checked. The fit's speed is its slope where the inliers cover enough time, else the speed
// its hits carry.
bool tempoWithPitchMoved(const Alignment& a, double pitchSpeed, const FingerprintConfig& config) {
  return std::abs(a.speed / pitchSpeed - 1) > config.maxTempoPitchMismatch &&
         std::abs(pitchSpeed - 1) > config.tempoPitchTolerance;
}

}  // namespace

namespace {

size_t stopLimitOf(const PostingLookup& index, const FingerprintConfig& config,
                   const LandmarkHasher& hasher) {
  if (!(config.stopListFactor > 0)) return SIZE_MAX;
  const double mean =
      double(index.totals().postingCount) / double(std::max(1u, hasher.hashCount()));
  return size_t(std::max(double(std::max(0, config.stopListFloor)), config.stopListFactor * mean));
}

}  // namespace

HitCollector::HitCollector(const PostingLookup& index, const FingerprintConfig& config)
    : index_(index),
      config_(config),
      hasher_(config),
      stopLimit_(stopLimitOf(index, config, hasher_)) {}

void HitCollector::collect(const Landmark& query, std::vector<Hit>& out) {
  hashes_.clear();
  hasher_.queryHashes(query, hashes_);
  const bool triplets = hasher_.triplets();
  const double maxShift =
      config_.binsPerOctave * std::log2(1 + config_.maxSpeedChange) + (triplets ? 0.5 : 0.0);
  const double minSpeed = 1 / (1 + config_.maxSpeedChange);
  const double maxSpeed = 1 + config_.maxSpeedChange;
  // A pair's reference time is held in whole frames and must agree with the pitch within the
  // tolerance. A triplet's is held in half frames; it takes the pitch speed only when the times
  // agree within what that rounding and peak jitter explain, so that a tempo change (time
  // without pitch) keeps its own speed.
  const double slack = triplets ? 0.75 : 0.5 + config_.pairTimeToleranceFrames;
  const double speedSlack = slack / std::max(1.0f, query.farFrames);
  lookUp();
  for (const HashPostings& group : groups_) {
    const uint32_t hash = hashes_[group.probe];
    const std::span<const PostingHit> postings(postings_.data() + group.from, group.count);
    for (const PostingHit& posting : postings) {
      const ReferencePoint reference = hasher_.unpack(hash, posting.value);
      const float logOffset = query.anchorLogBin - reference.logBin;
      if (std::abs(logOffset) > maxShift) continue;
      const double pitchSpeed = speedOfLogOffset(logOffset, config_);
      const bool pitchAgrees =
          std::abs(query.farFrames * pitchSpeed - reference.farFrames) <= slack;
      double speed = pitchSpeed;
      if (!triplets) {
        // The pair's time difference must agree with the speed its frequency offset implies.
        if (!pitchAgrees) continue;
      } else if (!pitchAgrees) {
        // Each hit carries its own speed (reference frames per query frame). The far target's
        // time measures it whether the pitch moved with it (speed) or not (tempo); when the
        // pitch offset agrees with it, the pitch offset gives the finer figure.
        speed = double(reference.farFrames) / query.farFrames;
        if (speed < minSpeed - speedSlack || speed > maxSpeed + speedSlack) continue;
        speed = std::clamp(speed, minSpeed, maxSpeed);
      }
      out.push_back(
          Hit{posting.track, query.anchorFrame, reference.frame, logOffset, float(speed)});
    }
  }
}

void HitCollector::lookUp() {
  postings_.clear();
  groups_.clear();
  // The landmark's postings stay within the budget, the rarest hashes first; a hash that alone
  // exceeds it is not even decoded.
  const size_t budget =
      config_.maxPostingsPerLandmark <= 0 ? SIZE_MAX : size_t(config_.maxPostingsPerLandmark);
  const size_t limit = std::min(stopLimit_, budget);
  for (size_t probe = 0; probe < hashes_.size(); ++probe) {
    const size_t from = postings_.size();
    if (!index_.lookupAtMost(hashes_[probe], limit, postings_)) continue;
    groups_.push_back(HashPostings{uint32_t(probe), from, postings_.size() - from});
  }
  if (postings_.size() <= budget) return;
  std::sort(groups_.begin(), groups_.end(), [](const HashPostings& a, const HashPostings& b) {
    return a.count != b.count ? a.count < b.count : a.probe < b.probe;
  });
  size_t kept = 0, total = 0;
  while (kept < groups_.size() && total + groups_[kept].count <= budget)
    total += groups_[kept++].count;
  groups_.resize(kept);
  // The hits come in probe order, as without a budget.
  std::sort(groups_.begin(), groups_.end(),
            [](const HashPostings& a, const HashPostings& b) { return a.probe < b.probe; });
}

float confidenceOf(int evidence, int runnerUp, const FingerprintConfig& config) {
  // The runner-up (the best alignment any other track reaches) measures how much evidence chance
  // alone piles up for this query; the margin over it, in units of its Poisson spread, says how
  // unlikely the best alignment is to be chance. A logistic curve maps that score to [0, 1], with
  // 0.5 at the score where false matches on unknown music become rare.
  const double margin = double(evidence) - double(runnerUp);
  const double score = margin / std::sqrt(double(runnerUp) + config.confidenceNullFloor);
  return float(1.0 /
               (1.0 + std::exp(-config.confidenceSlope * (score - config.confidenceMidpoint))));
}

namespace {

// The strongest cells of one track's hits, counted in an open-addressing table small enough to
// stay in cache: the one with the most votes, and the one with the most votes from recentFrom on.
// They differ after a change of track, when a track's chance alignment in the old track's audio
// outvotes the alignment its new audio makes; the old one cannot win, the new one may.
struct StrongestCells {
  Cell overall;
  Cell recent;
};
StrongestCells strongestCells(std::span<const Hit> ofTrack, double origin, double recentFrom,
                              const FingerprintConfig& config, AlignmentScratch& scratch) {
  size_t capacity = 64;
  while (capacity < 2 * ofTrack.size()) capacity *= 2;
  auto& table = scratch.table;
  table.assign(capacity, AlignmentScratch::Slot{kEmptyKey, 0, 0});
  const size_t mask = capacity - 1;
  const double timeScale = 1.0 / config.voteTimeFrames;
  const double offsetScale = 1.0 / config.voteLogBins;
  StrongestCells best{Cell{ofTrack[0].track, 0, 0, 0}, Cell{ofTrack[0].track, 0, 0, 0}};
  for (const Hit& hit : ofTrack) {
    const double start = hit.referenceFrame - hit.speed * (hit.queryFrame - origin);
    // Floor and round by truncation of shifted values (the shifts exceed any start or offset).
    const int64_t timeBin = int64_t(start * timeScale + kFloorShift) - int64_t(kFloorShift);
    const int64_t offsetBin =
        int64_t(hit.logOffset * offsetScale + 0.5 + kFloorShift) - int64_t(kFloorShift);
    const uint64_t key = cellKey(hit.track, offsetBin, timeBin);
    size_t slot = size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (table[slot].key != kEmptyKey && table[slot].key != key) slot = (slot + 1) & mask;
    AlignmentScratch::Slot& cell = table[slot];
    cell.key = key;
    if (++cell.count > best.overall.votes) best.overall = cellOfKey(key, cell.count);
    if (hit.queryFrame >= recentFrom && ++cell.recent > best.recent.votes) {
      best.recent = cellOfKey(key, cell.recent);
    }
  }
  return best;
}

// Evidence moments of a candidate, sorted.
std::span<const uint64_t> momentsOf(const FittedCandidate& c, const AlignmentScratch& scratch) {
  return {scratch.candidateMoments.data() + c.momentsAt, c.momentCount};
}

size_t sharedMoments(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  size_t shared = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  return shared;
}

// The query moments a candidate's evidence spans, leaving out a few stray moments at either end
// (chance lines up some hits with an alignment where another track was playing).
struct Stretch {
  uint64_t first = 0;
  uint64_t last = 0;
};
// The stretch is the densest run of the candidate's moments: each moment counts one, each empty
// moment between them costs gapCost, and the run of the best total wins (a maximum-sum segment).
// Moments that chance lines up seconds away from the rest are left out however many there are,
// while a sparse but steady alignment (a noisy query) keeps its whole span; then `strays`
// moments at either end of the run are left out too (chance lines up some next to it).
Stretch stretchOf(const FittedCandidate& c, const AlignmentScratch& scratch, double gapCost,
                  size_t strays) {
  const auto m = momentsOf(c, scratch);
  if (m.empty()) return {};
  size_t first = 0, last = 0, from = 0;
  double bestScore = 1, score = 1;
  for (size_t i = 1; i < m.size(); ++i) {
    score += 1 - gapCost * double(m[i] - m[i - 1] - 1);
    if (score < 1) {
      score = 1;
      from = i;
    }
    if (score > bestScore) {
      bestScore = score;
      first = from, last = i;
    }
  }
  // A run that holds less than half the evidence is no stretch of the alignment's own but a
  // cluster within it: then the stretch is the whole span.
  if (2 * (last - first + 1) < m.size()) first = 0, last = m.size() - 1;
  if (last - first + 1 > 2 * strays + 1) first += strays, last -= strays;
  return {m[first], m[last]};
}

size_t momentsWithin(std::span<const uint64_t> moments, const Stretch& s) {
  return size_t(std::upper_bound(moments.begin(), moments.end(), s.last) -
                std::lower_bound(moments.begin(), moments.end(), s.first));
}

// Whether b holds the same recording as a over this audio: the same frequency offset and speed,
// and most of their evidence at the same query moments. Chance alignments of
// different tracks share few moments; copies of one recording share nearly all.
bool sameRecording(const FittedCandidate& a, const FittedCandidate& b,
                   const AlignmentScratch& scratch, const FingerprintConfig& config) {
  const Alignment& x = a.alignment;
  const Alignment& y = b.alignment;
  if (std::abs(x.logOffset - y.logOffset) > config.inlierLogBins) return false;
  if (std::abs(x.speed - y.speed) > config.maxTempoPitchMismatch) return false;
  // Measured against the larger of the two: a strong alignment covers so many of the query's
  // moments that a weak chance alignment shares most of its few ones with it.
  const size_t larger = std::max(a.momentCount, b.momentCount);
  if (larger == 0) return false;
  return double(sharedMoments(momentsOf(a, scratch), momentsOf(b, scratch))) >=
         config.sameRecordingShare * double(larger);
}

// Whether the alignment's evidence broke off: the audio analysed since its newest evidence
// should have brought stopGapEvidence more at the rate it came so far, and that audio is silent
// or is explained by another alignment (stopRivalMoments of its evidence moments fall there), so
// that a quiet stretch in a track that goes on playing does not end it. A few stray inliers
// that chance lines up with a long alignment after its audio stopped are not its newest
// evidence: the gap is measured from the evidence moment before the last stopStrayMoments.
bool hasStopped(const FittedCandidate& c, std::span<const FittedCandidate> all,
                const AlignmentScratch& scratch, double originFrame,
                const AlignmentContext& context, const FingerprintConfig& config) {
  const Alignment& a = c.alignment;
  const auto moments = momentsOf(c, scratch);
  const size_t strays = size_t(std::max(0, config.stopStrayMoments));
  if (moments.size() <= strays) return false;
  const double fps = config.framesPerSecond();
  const uint64_t endMoment = moments[moments.size() - 1 - strays] + 1;
  const double end = originFrame + double(endMoment) * config.evidenceFrames;
  const double minGap = config.minStopGapSeconds * fps;
  const double gap = context.newestFrame - end;
  if (gap < minGap) return false;
  const double rate = double(a.evidence) / std::max(a.spanFrames, fps);
  if (rate * gap < config.stopGapEvidence + double(strays)) return false;
  if (context.newestAnchorFrame < end + minGap) return true;  // nothing heard since
  if (config.stopRivalMoments <= 0) return true;
  // So long a silence of its evidence while other audio goes on is no quiet stretch.
  if (rate * gap >= config.stopSureEvidence + double(strays)) return true;
  for (const FittedCandidate& other : all) {
    // A copy of the same recording is no other alignment.
    if (&other == &c || sameRecording(c, other, scratch, config)) continue;
    const auto m = momentsOf(other, scratch);
    const auto after = size_t(m.end() - std::lower_bound(m.begin(), m.end(), endMoment));
    if (after >= size_t(config.stopRivalMoments)) return true;
  }
  return false;
}

}  // namespace

Alignment alignHits(std::span<const Hit> hits, double originFrame, const FingerprintConfig& config,
                    AlignmentScratch& scratch, double recentFromFrame) {
  AlignmentContext context;
  context.recentFromFrame = recentFromFrame;
  return alignHits(hits, originFrame, config, scratch, context);
}

Alignment alignHits(std::span<const Hit> hits, double originFrame, const FingerprintConfig& config,
                    AlignmentScratch& scratch, const AlignmentContext& context) {
  if (hits.empty()) return Alignment{};
  // Group the hits by track (a counting sort), so that each track votes on its own.
  uint32_t maxTrack = 0;
  for (const Hit& hit : hits) maxTrack = std::max(maxTrack, hit.track);
  auto& starts = scratch.trackStarts;
  starts.assign(size_t(maxTrack) + 2, 0);
  for (const Hit& hit : hits) ++starts[hit.track + 1];
  for (size_t t = 1; t < starts.size(); ++t) starts[t] += starts[t - 1];
  auto& grouped = scratch.grouped;
  grouped.resize(hits.size());
  auto& fill = scratch.trackFill;
  fill.assign(starts.begin(), starts.end() - 1);
  for (const Hit& hit : hits) grouped[fill[hit.track]++] = hit;
  auto ofTrack = [&](uint32_t track) {
    return std::span<const Hit>(grouped.data() + starts[track], grouped.data() + starts[track + 1]);
  };
  // The strongest cell of each track, then the strongest tracks: every track fitted is a
  // different track, so the runner-up is a real alternative and not a neighbour of the best. A
  // track whose strongest recent cell is another one has that fitted too.
  auto& cells = scratch.cells;
  auto& recentCells = scratch.recentCells;
  cells.clear();
  recentCells.clear();
  for (uint32_t track = 0; track <= maxTrack; ++track) {
    if (starts[track + 1] - starts[track] < uint32_t(std::max(1, config.minEvidence / 2))) continue;
    const StrongestCells strongest =
        strongestCells(ofTrack(track), originFrame, context.recentFromFrame, config, scratch);
    cells.push_back(strongest.overall);
    recentCells.push_back(strongest.recent);
  }
  const size_t keep = std::min(cells.size(), kCandidateTracks);
  const auto stronger = [](const Cell& a, const Cell& b) {
    return a.votes != b.votes ? a.votes > b.votes : a.track < b.track;
  };
  // Sorted together (the recent cell of track t sits next to its overall cell by index).
  auto& order = scratch.cellOrder;
  order.resize(cells.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(keep), order.end(),
                    [&](uint32_t a, uint32_t b) { return stronger(cells[a], cells[b]); });
  auto& chosen = scratch.chosenCells;
  chosen.clear();
  for (size_t c = 0; c < keep; ++c) {
    const Cell& overall = cells[order[c]];
    const Cell& recent = recentCells[order[c]];
    chosen.push_back(overall);
    if (recent.votes > 0 &&
        (recent.offsetBin != overall.offsetBin || recent.timeBin != overall.timeBin)) {
      chosen.push_back(recent);
    }
  }
  // Every fitted candidate measures chance, including those that may not win (stale, stopped,
  // or with tempo and pitch at odds).
  auto& fitted = scratch.fitted;
  fitted.clear();
  scratch.candidateMoments.clear();
  for (const Cell& cell : chosen) {
    FittedCandidate f;
    f.alignment = fitCell(cell, ofTrack(cell.track), originFrame, config, scratch);
    const Alignment& a = f.alignment;
    // A recent cell whose fit comes back to the track's other alignment is that alignment.
    const bool again =
        !fitted.empty() && fitted.back().alignment.track == a.track &&
        std::abs(fitted.back().alignment.referenceStartFrame - a.referenceStartFrame) <=
            2 * config.inlierTimeFrames &&
        std::abs(fitted.back().alignment.logOffset - a.logOffset) <= config.inlierLogBins;
    if (again) continue;
    const bool stale = a.lastInlierFrame < context.recentFromFrame;
    // Pitch and tempo change together: once the inliers cover enough time to measure the tempo,
    // it must agree with the pitch offset.
    f.momentsAt = scratch.candidateMoments.size();
    f.momentCount = scratch.moments.size();
    scratch.candidateMoments.insert(scratch.candidateMoments.end(), scratch.moments.begin(),
                                    scratch.moments.end());
    // (Over the alignment's own stretch: a few chance inliers seconds away say nothing of its
    // tempo.)
    const Stretch own = stretchOf(f, scratch, config.stretchGapCost, 0);
    // A tempo its hits measured on their own (time without pitch, as a key lock plays it)
    // agrees too.
    const double pitchSpeed = speedOfLogOffset(a.logOffset, config);
    const bool inconsistent = double(own.last - own.first) * config.evidenceFrames >=
                                  config.tempoCheckSeconds * config.framesPerSecond() &&
                              std::abs(a.speed - pitchSpeed) > config.maxTempoPitchMismatch &&
                              std::abs(a.speed - a.hitSpeed) > config.maxTempoPitchMismatch;
    f.eligible = !stale && !inconsistent && !tempoWithPitchMoved(a, pitchSpeed, config);
    fitted.push_back(std::move(f));
  }
  // Stopped tracks are found once every candidate's moments are known.
  for (FittedCandidate& f : fitted) {
    if (f.eligible && hasStopped(f, fitted, scratch, originFrame, context, config)) {
      f.eligible = false;
    }
  }
  // The hits chance scattered: each track's hits, less the inliers of the alignments found.
  auto& hitsPerTrack = scratch.hitsPerTrack;
  hitsPerTrack.clear();
  for (uint32_t track = 0; track <= maxTrack; ++track) {
    uint32_t count = starts[track + 1] - starts[track];
    for (const FittedCandidate& f : fitted) {
      if (f.alignment.track == track)
        count -= std::min<uint32_t>(count, uint32_t(f.alignment.inliers));
    }
    hitsPerTrack.push_back(count);
  }
  // A track whose alignment chance cannot explain has really played in the window (the old track
  // after a change, a copy of the one playing): its other hits are its own music repeating, at
  // offsets that are still that track, and no chance for another track's alignment. Such tracks
  // are taken out of the model one round at a time, as each one's evidence stands against the
  // chance that the rest leave.
  auto& chanceHits = scratch.chanceHits;
  const auto chanceOf = [&](int evidence) {
    return context.nullModel ? context.nullModel->chanceAlignments(chanceHits, evidence) : 0.0;
  };
  chanceHits.clear();
  for (uint32_t count : hitsPerTrack) {
    if (count > 0) chanceHits.push_back(count);
  }
  if (context.nullModel) {
    for (bool removed = true; removed;) {
      removed = false;
      for (FittedCandidate& f : fitted) {
        const Alignment& a = f.alignment;
        if (f.played || a.evidence < config.minEvidence ||
            chanceOf(a.evidence) > config.falseMatchOdds) {
          continue;
        }
        f.played = true;
        hitsPerTrack[a.track] = 0;
        removed = true;
      }
      if (!removed) break;
      chanceHits.clear();
      for (uint32_t count : hitsPerTrack) {
        if (count > 0) chanceHits.push_back(count);
      }
    }
  }
  // The winner: the most evidence among the current candidates, ties to the lower track.
  const FittedCandidate* winner = nullptr;
  for (const FittedCandidate& f : fitted) {
    if (!f.eligible || f.alignment.evidence == 0) continue;
    if (!winner || f.alignment.evidence > winner->alignment.evidence ||
        (f.alignment.evidence == winner->alignment.evidence &&
         f.alignment.track < winner->alignment.track)) {
      winner = &f;
    }
  }
  if (!winner) return Alignment{};
  // A track that began after the winner and explains its own stretch of the query far better
  // than the winner does there has taken over: the winner's evidence is older audio.
  const double gapCost = config.stretchGapCost;
  const size_t strays = size_t(std::max(0, config.stopStrayMoments));
  for (bool changed = true; changed;) {
    changed = false;
    const Stretch held = stretchOf(*winner, scratch, gapCost, strays);
    for (const FittedCandidate& f : fitted) {
      if (&f == winner || !f.eligible || f.alignment.evidence < config.minEvidence) continue;
      const Stretch s = stretchOf(f, scratch, gapCost, strays);
      if (s.first <= held.first) continue;
      const size_t own = momentsWithin(momentsOf(f, scratch), s);
      const size_t old = momentsWithin(momentsOf(*winner, scratch), s);
      if (own >= size_t(config.minEvidence) && double(own) > config.takeOverRatio * double(old)) {
        winner = &f;
        changed = true;
        break;
      }
    }
  }
  Alignment best = winner->alignment;
  // Copies of the winner's recording join the match; every other candidate competes with the
  // evidence it has over the winner's stretch of the query: a track that played before the
  // winner began is no alternative to it there. Chance, which the runner-up measures, is
  // judged on the same audio; the chance model below covers the whole window.
  // The winner's stretch is its densest run only where another track really played in the
  // window (the old track before a change); otherwise its whole span is its stretch, so that a
  // tight cluster of chance hits is measured against the chance around it.
  bool otherPlayed = false;
  for (const FittedCandidate& f : fitted) {
    otherPlayed |= &f != winner && f.played && f.alignment.track != winner->alignment.track &&
                   !sameRecording(*winner, f, scratch, config);
  }
  const Stretch stretch = stretchOf(*winner, scratch, otherPlayed ? gapCost : 0.0, strays);
  // Chance is judged on the audio no other recording explains: after a change of track the
  // window still holds seconds of the old track, whose hits are no chance for the new one (they
  // would make the bar for the new track as high as a whole window of unknown music makes it).
  // The hits within the stretch of another track that really played are left out, unless most
  // of the winner's own evidence lies there (then it competes with that track on its audio); for
  // audio no track explains (unknown music) the model sees the whole window, as before.
  if (context.nullModel) {
    auto& explained = scratch.explained;
    explained.clear();
    const auto winnerMoments = momentsOf(*winner, scratch);
    for (const FittedCandidate& f : fitted) {
      if (&f == winner || !f.played || sameRecording(*winner, f, scratch, config)) continue;
      const Stretch s = stretchOf(f, scratch, gapCost, strays);
      if (2 * momentsWithin(winnerMoments, s) > winnerMoments.size()) continue;
      explained.push_back({originFrame + double(s.first) * config.evidenceFrames,
                           originFrame + double(s.last + 1) * config.evidenceFrames});
    }
    if (!explained.empty()) {
      chanceHits.clear();
      for (uint32_t track = 0; track <= maxTrack; ++track) {
        if (hitsPerTrack[track] == 0) continue;  // no hits, or a track that really played
        uint32_t count = 0;
        for (const Hit& hit : ofTrack(track)) {
          bool inside = false;
          for (const auto& [from, to] : explained)
            inside |= hit.queryFrame >= from && hit.queryFrame < to;
          count += !inside;
        }
        for (const FittedCandidate& f : fitted) {
          if (f.alignment.track == track)
            count -= std::min<uint32_t>(count, uint32_t(f.alignment.inliers));
        }
        if (count > 0) chanceHits.push_back(count);
      }
    }
  }
  // How much this query's chance clusters, from the best alignment of another recording that
  // chance made (not a copy of the winner's, not a track that really played).
  double cellShare = config.chanceCellShare;
  if (context.nullModel) {
    int chanceBest = 0;
    bool any = false;
    for (const FittedCandidate& f : fitted) {
      if (&f == winner || f.played || sameRecording(*winner, f, scratch, config)) continue;
      chanceBest = std::max(chanceBest, f.alignment.evidence);
      any = true;
    }
    if (any) cellShare = context.nullModel->cellShareOf(chanceHits, std::max(1, chanceBest));
  }
  const auto chanceOfQuery = [&](int evidence) {
    return context.nullModel ? context.nullModel->chanceAlignments(chanceHits, evidence, cellShare)
                             : 0.0;
  };
  // A copy must hold on its own: as much evidence as a match needs, and more than chance gives.
  const auto holdsOnItsOwn = [&](const Alignment& a) {
    return a.evidence >= config.minEvidence && chanceOfQuery(a.evidence) <= config.falseMatchOdds;
  };
  for (const FittedCandidate& f : fitted) {
    const Alignment& a = f.alignment;
    if (&f == winner ||
        (f.eligible && sameRecording(*winner, f, scratch, config) && holdsOnItsOwn(a))) {
      best.items.push_back(
          AlignedItem{a.track, a.referenceStartFrame, a.speed, a.logOffset, a.evidence});
      continue;
    }
    best.runnerUp = std::max(best.runnerUp, int(momentsWithin(momentsOf(f, scratch), stretch)));
  }
  std::sort(best.items.begin(), best.items.end(),
            [](const AlignedItem& a, const AlignedItem& b) { return a.track < b.track; });
  best.confidence = confidenceOf(best.evidence, best.runnerUp, config);
  best.found = best.evidence >= config.minEvidence && best.confidence >= config.minConfidence;
  if (context.nullModel) {
    best.chanceAlignments = chanceOfQuery(best.evidence);
    best.found = best.found && best.chanceAlignments <= config.falseMatchOdds;
  }
  return best;
}

}  // namespace kavlo::recognition
