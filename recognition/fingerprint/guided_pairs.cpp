#include "recognition/fingerprint/guided_pairs.h"

#include <algorithm>
#include <cmath>

#include "recognition/fingerprint/pair_vote_targets.h"
#include "recognition/fingerprint/reference_postings.h"
#include "recognition/fingerprint/target_policy.h"

namespace kavlo::recognition {
namespace {

// Two targets of one track are the same place when their offsets and speeds agree this closely.
constexpr double kSameSpeed = 0.004;
// The coarse estimate is made again once this much query time has been analysed since the last.
constexpr double kEstimateEverySeconds = 0.5;

double medianOf(std::vector<double>& values) {
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
  return values[mid];
}

// A speed is measured from the slope of a cell's hits once they cover this much of the query
// (one triplet's time ratio gives it only to a few per cent).
constexpr double kSlopeSeconds = 1.0;
constexpr size_t kSlopeHits = 4;

// The slope of reference frame against query frame over the hits that lie within `tolerance`
// frames of the line through their median start at `speed`; `speed` when too few hits or too
// little query time remain, or when the slope leaves [minSpeed, maxSpeed].
double slopeOf(std::span<const Hit> hits, std::span<const uint32_t> members, double speed,
               double tolerance, double minFrames, double minSpeed, double maxSpeed,
               std::vector<double>& values) {
  values.clear();
  for (uint32_t i : members) values.push_back(hits[i].referenceFrame - speed * hits[i].queryFrame);
  const double start = medianOf(values);
  double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0, first = 1e300, last = -1e300;
  for (uint32_t i : members) {
    const double x = hits[i].queryFrame, y = hits[i].referenceFrame;
    if (std::abs(y - start - speed * x) > tolerance) continue;
    sx += x, sy += y, sxx += x * x, sxy += x * y, n += 1;
    first = std::min(first, x), last = std::max(last, x);
  }
  if (n < double(kSlopeHits) || last - first < minFrames) return speed;
  const double variance = sxx / n - (sx / n) * (sx / n);
  if (!(variance > 0)) return speed;
  const double slope = (sxy / n - (sx / n) * (sy / n)) / variance;
  return slope >= minSpeed && slope <= maxSpeed ? slope : speed;
}

// The triplet lookups' settings: a landmark keeps its rarest triplet hashes within
// guideTripletPostingsPerLandmark postings.
FingerprintConfig tripletQuerySettings(const FingerprintConfig& config) {
  FingerprintConfig c = tripletSettings(config);
  c.maxPostingsPerLandmark = config.guideTripletPostingsPerLandmark;
  return c;
}

}  // namespace

uint32_t tripletCellGroup(const Hit& hit, const FingerprintConfig& config) {
  const int64_t offsetBin = int64_t(std::floor(hit.logOffset / config.voteLogBins));
  return uint32_t(std::clamp<int64_t>(offsetBin + 128, 0, 255));
}

std::vector<ProbeTarget> strongestTargets(std::span<const Hit> hits,
                                          const FingerprintConfig& config, size_t count,
                                          int minVotes) {
  TargetScratch scratch;
  return strongestTargets(hits, config, count, minVotes, scratch);
}

namespace {

// Reference-start cells are wider than the fit's: a triplet's own speed is only as exact as its
// peaks' times, and the error grows with the distance from the origin.
double startCellFrames(const FingerprintConfig& config) {
  return 4 * config.voteTimeFrames;
}

uint32_t cellGroupOf(const Hit& hit, const FingerprintConfig& config) {
  return tripletCellGroup(hit, config);
}

// The (track, frequency offset, reference start) cell a hit votes for, as one sortable key.
uint64_t cellKeyOf(const Hit& hit, double origin, const FingerprintConfig& config) {
  const double start = hit.referenceFrame - hit.speed * (hit.queryFrame - origin);
  const int64_t startBin = int64_t(std::floor(start / startCellFrames(config)));
  return (uint64_t(hit.track) << 40) | (uint64_t(cellGroupOf(hit, config)) << 32) |
         uint64_t(
             uint32_t(std::clamp<int64_t>(startBin, INT32_MIN, INT32_MAX) + int64_t(1u << 31)));
}

// The target of one cell: its members (indices into hits, ascending) give the median offset and
// the speed.
ProbeTarget targetOfCell(std::span<const Hit> hits, std::span<const uint32_t> members,
                         const FingerprintConfig& config, std::vector<double>& values) {
  // Within a cell the hits of the true alignment lie on one line; its start is known to about a
  // vote cell (a triplet's speed is only as exact as its peaks' times).
  const double slopeTolerance = 2 * config.voteTimeFrames;
  const double slopeFrames = kSlopeSeconds * config.framesPerSecond();
  const double minSpeed = 1 / (1 + config.maxSpeedChange);
  const double maxSpeed = 1 + config.maxSpeedChange;
  ProbeTarget target;
  target.track = hits[members[0]].track;
  target.votes = int(members.size());
  values.clear();
  for (uint32_t i : members) values.push_back(hits[i].logOffset);
  target.logOffset = medianOf(values);
  values.clear();
  for (uint32_t i : members) values.push_back(hits[i].speed);
  target.speed = medianOf(values);
  target.speed =
      slopeOf(hits, members, target.speed, slopeTolerance, slopeFrames, minSpeed, maxSpeed, values);
  return target;
}

// Most hits are chance hits, alone in their cell. A first pass counts the keys into a table of
// saturating counters (at least perKey counters a key, 2^minBits at least) indexed by a hash of
// the key: a cell of at least bar keys has a counter of at least bar, so only the keys whose
// counter reaches it (with their index) need sorting into cells.
void keepFullCells(std::span<const uint64_t> keys, int bar, int minBits, size_t perKey,
                   std::vector<uint8_t>& counts, std::vector<TargetScratch::Keyed>& keyed) {
  int bits = minBits;
  while (bits < 26 && (size_t(1) << bits) < perKey * keys.size()) ++bits;
  counts.assign(size_t(1) << bits, 0);
  const auto bucketOf = [bits](uint64_t key) {
    return size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  };
  for (uint64_t key : keys) {
    uint8_t& c = counts[bucketOf(key)];
    if (c < 255) ++c;
  }
  for (uint32_t i = 0; i < keys.size(); ++i) {
    if (counts[bucketOf(keys[i])] >= bar) keyed.push_back(TargetScratch::Keyed{keys[i], i});
  }
}

}  // namespace

std::vector<ProbeTarget> strongestTargets(std::span<const Hit> hits,
                                          const FingerprintConfig& config, size_t count,
                                          int minVotes, TargetScratch& scratch) {
  using Keyed = TargetScratch::Keyed;
  using Run = TargetScratch::Run;
  std::vector<ProbeTarget> targets;
  if (hits.empty() || count == 0) return targets;
  double origin = hits[0].queryFrame;
  for (const Hit& hit : hits) origin = std::min<double>(origin, hit.queryFrame);
  std::vector<uint64_t>& keys = scratch.keys;
  keys.resize(hits.size());
  for (uint32_t i = 0; i < hits.size(); ++i) keys[i] = cellKeyOf(hits[i], origin, config);
  std::vector<Keyed>& keyed = scratch.keyed;
  keyed.clear();
  keepFullCells(keys, std::clamp(minVotes, 0, 255), 10, 8, scratch.cellCounts, keyed);
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  });
  std::vector<Run>& runs = scratch.runs;
  runs.clear();
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i;
    while (j < keyed.size() && keyed[j].key == keyed[i].key) ++j;
    if (int(j - i) >= minVotes) runs.push_back(Run{i, j});
    i = j;
  }
  // Strongest first; ties in key order, so that the choice does not depend on the sort.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.end - a.begin > b.end - b.begin; });
  std::vector<uint32_t>& members = scratch.members;
  for (const Run& run : runs) {
    if (targets.size() >= count) break;
    const uint32_t track = hits[keyed[run.begin].index].track;
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const ProbeTarget& t) { return t.track == track; })) {
      continue;
    }
    members.clear();
    for (size_t i = run.begin; i < run.end; ++i) members.push_back(keyed[i].index);
    targets.push_back(targetOfCell(hits, members, config, scratch.values));
  }
  return targets;
}

std::vector<ProbeTarget> strongestTargets(const TripletWindow& window,
                                          const FingerprintConfig& config, size_t count,
                                          int minVotes, TargetScratch& scratch) {
  using Keyed = TargetScratch::Keyed;
  std::vector<ProbeTarget> targets;
  if (window.empty() || count == 0) return targets;
  const double origin = window.oldestQueryFrame();
  const uint32_t bar = uint32_t(std::max(minVotes, 1));
  // A track's best cell lies within one of its groups, so a track whose largest group is smaller
  // than the weakest of `count` cells already found cannot be among the targets. Tracks are
  // visited from the largest group down until the rest cannot compete.
  auto& candidates = scratch.candidates;
  candidates.clear();
  const auto& tracks = window.tracks();
  for (uint32_t slot = 0; slot < tracks.size(); ++slot) {
    if (tracks[slot].count == 0) continue;
    const uint32_t largest = tracks[slot].largestGroup();
    if (largest >= bar) candidates.emplace_back(largest, slot);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // The strongest cell of each visited track, strongest first and ties in key order: the order
  // in which every cell sorted together would name them.
  auto& best = scratch.best;
  best.clear();
  const auto stronger = [](const TargetScratch::Best& a, const TargetScratch::Best& b) {
    return a.votes != b.votes ? a.votes > b.votes : a.key < b.key;
  };
  std::vector<Keyed>& keyed = scratch.keyed;
  // A track's cells in key order; only the hits of cells that may reach the bar are sorted (all
  // of them with `all`).
  const auto sortTrack = [&](const TripletWindow::Track& track, bool all) {
    auto& keys = scratch.keys;
    const size_t n = track.count;
    keys.resize(n);
    window.forEachHit(
        track, [&](uint32_t i, const Hit& hit) { keys[i] = cellKeyOf(hit, origin, config); });
    keyed.clear();
    if (all || n < 16) {
      for (uint32_t i = 0; i < n; ++i) keyed.push_back(Keyed{keys[i], i});
    } else {
      keepFullCells(keys, int(std::min<uint32_t>(bar, 255)), 6, 4, scratch.cellCounts, keyed);
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      return a.key != b.key ? a.key < b.key : a.index < b.index;
    });
  };
  for (const auto& [largest, slot] : candidates) {
    if (best.size() >= count && largest < best[count - 1].votes) break;
    sortTrack(tracks[slot], false);
    TargetScratch::Best mine{0, 0, slot};
    for (size_t i = 0; i < keyed.size();) {
      size_t j = i;
      while (j < keyed.size() && keyed[j].key == keyed[i].key) ++j;
      if (int(j - i) >= minVotes && j - i > mine.votes)
        mine = {uint32_t(j - i), keyed[i].key, slot};
      i = j;
    }
    if (mine.votes == 0) continue;
    best.insert(std::upper_bound(best.begin(), best.end(), mine, stronger), mine);
    if (best.size() > count) best.pop_back();
  }
  std::vector<uint32_t>& members = scratch.members;
  for (const TargetScratch::Best& b : best) {
    std::vector<Hit>& hits = scratch.trackHits;
    hits.clear();
    window.forEachHit(tracks[b.slot], [&](uint32_t, const Hit& hit) { hits.push_back(hit); });
    sortTrack(tracks[b.slot], true);
    members.clear();
    for (const Keyed& k : keyed) {
      if (k.key == b.key) members.push_back(k.index);
    }
    targets.push_back(targetOfCell(hits, members, config, scratch.values));
  }
  return targets;
}

// The triplet half of the index: triplet hashes as the triplet hasher numbers them, moved up past
// the pair hashes.
class GuidedPairCollector::ShiftedLookup final : public PostingLookup {
 public:
  ShiftedLookup(const PostingLookup& inner, uint32_t base) : inner_(inner), base_(base) {}
  void lookup(uint32_t hash, std::vector<PostingHit>& out) const override {
    inner_.lookup(base_ + hash, out);
  }
  bool lookupAtMost(uint32_t hash, size_t limit, std::vector<PostingHit>& out) const override {
    return inner_.lookupAtMost(base_ + hash, limit, out);
  }
  CatalogTotals totals() const override { return inner_.totals(); }
  std::optional<TrackMetadata> trackMetadata(uint32_t track) const override {
    return inner_.trackMetadata(track);
  }

 private:
  const PostingLookup& inner_;
  uint32_t base_;
};

GuidedPairCollector::GuidedPairCollector(const PostingLookup& index,
                                         const FingerprintConfig& config)
    : config_(config),
      pairConfig_(pairSettings(config)),
      index_(index),
      tripletIndex_(std::make_unique<ShiftedLookup>(index, tripletHashBase(config))),
      pairVote_(std::make_unique<PairVoteTargets>(index, pairConfig_, config)),
      pairHasher_(pairConfig_),
      tripletCollector_(*tripletIndex_, tripletQuerySettings(config)),
      stopLimit_(HitCollector(index, pairConfig_).stopLimit()),
      pairBuilder_(LandmarkBuilder::forQuery(pairConfig_)),
      tripletBuilder_(LandmarkBuilder::forQuery(tripletSettings(config))) {
  stats_.probedLogBins = 2 * config.guideLogBins;
}

GuidedPairCollector::~GuidedPairCollector() = default;

void GuidedPairCollector::addPeaks(std::span<const Peak> peaks, bool last, std::vector<Hit>& out) {
  const double fps = config_.framesPerSecond();
  // Triplets: their hits are the coarse estimate's votes.
  landmarks_.clear();
  for (const Peak& peak : peaks) tripletBuilder_.addPeak(peak, landmarks_);
  if (last) tripletBuilder_.flush(landmarks_);
  for (const Landmark& l : landmarks_) {
    scratchHits_.clear();
    tripletCollector_.collect(l, scratchHits_);
    newestAnchorFrame_ = std::max<double>(newestAnchorFrame_, l.anchorFrame);
    stats_.tripletHits += scratchHits_.size();
    for (const Hit& hit : scratchHits_) tripletWindow_.add(hit, cellGroupOf(hit, config_));
  }
  // Pairs: held until the targets have probed them.
  landmarks_.clear();
  for (const Peak& peak : peaks) pairBuilder_.addPeak(peak, landmarks_);
  if (last) pairBuilder_.flush(landmarks_);
  for (const Landmark& l : landmarks_) {
    pairs_.push_back(HeldPair{nextSeq_++, l});
    newestAnchorFrame_ = std::max<double>(newestAnchorFrame_, l.anchorFrame);
  }
  pairVote_->add(landmarks_);
  const double keepFrom = newestAnchorFrame_ - config_.guideSeconds * fps;
  // Hits arrive nearly in query order (an anchor's landmarks trail it by its zone).
  tripletWindow_.dropBefore(keepFrom);
  while (!pairs_.empty() && pairs_.front().landmark.anchorFrame < keepFrom) pairs_.pop_front();
  pairVote_->dropBefore(keepFrom);
  if (last || newestAnchorFrame_ >= estimatedAtFrame_ + kEstimateEverySeconds * fps) {
    estimate();
    estimatedAtFrame_ = newestAnchorFrame_;
  }
  probe(out);
}

void GuidedPairCollector::settle(std::vector<Hit>& out) {
  estimate();
  estimatedAtFrame_ = newestAnchorFrame_;
  probe(out);
}

void GuidedPairCollector::estimate() {
  // The same window gives the same targets.
  if (tripletWindow_.version() == estimatedVersion_) return;
  estimatedVersion_ = tripletWindow_.version();
  targets_ = strongestTargets(tripletWindow_, config_, size_t(std::max(0, config_.guideCandidates)),
                              config_.guideMinVotes, targetScratch_);
  pairVote_->addTargets(targets_);
  for (ProbeTarget& target : targets_) target.speed = probedSpeed(target, config_);
}

// A target whose speed differs from its pitch's is a tempo change, its speed measured by the
// triplets' times alone, to about this fraction.
constexpr double kTempoSpeedError = 0.02;

bool GuidedPairCollector::isTempo(const ProbeTarget& target) const {
  const double pitchSpeed = std::exp2(target.logOffset / config_.binsPerOctave);
  return std::abs(target.speed / pitchSpeed - 1) > 0.01;
}

double GuidedPairCollector::slackOf(const ProbeTarget& target, const Landmark& query) const {
  return isTempo(target) ? kTempoSpeedError * query.farFrames : 0.0;
}

bool GuidedPairCollector::accepts(const ProbeTarget& target, const Landmark& query, float logOffset,
                                  float referenceFarFrames) const {
  if (std::abs(logOffset - target.logOffset) > config_.guideLogBins) return false;
  // A pair's reference time is held in whole frames.
  return std::abs(query.farFrames * target.speed - referenceFarFrames) <=
         0.5 + config_.pairTimeToleranceFrames + slackOf(target, query);
}

void GuidedPairCollector::probe(std::vector<Hit>& out) {
  const uint64_t oldest = pairs_.empty() ? nextSeq_ : pairs_.front().seq;
  // Each target continues the probe of its place when one is still held, so that no pair is
  // probed twice there; a new place is caught up on every pair held.
  const double catchUpFrame =
      newestAnchorFrame_ - config_.guideCatchUpSeconds * config_.framesPerSecond();
  uint64_t catchUpFrom = nextSeq_;
  for (auto it = pairs_.rbegin(); it != pairs_.rend() && it->landmark.anchorFrame >= catchUpFrame;
       ++it) {
    catchUpFrom = it->seq;
  }
  std::vector<size_t> active;
  for (const ProbeTarget& target : targets_) {
    size_t found = probes_.size();
    for (size_t p = 0; p < probes_.size(); ++p) {
      const ProbeTarget& t = probes_[p].target;
      if (t.track == target.track &&
          std::abs(t.logOffset - target.logOffset) <= 0.5 * config_.guideLogBins &&
          std::abs(t.speed / target.speed - 1) <= kSameSpeed) {
        found = p;
        break;
      }
    }
    if (found == probes_.size()) probes_.push_back(Probe{target, catchUpFrom, catchUpFrom});
    probes_[found].target.votes = target.votes;
    if (std::find(active.begin(), active.end(), found) == active.end()) active.push_back(found);
  }
  const double slack = 0.5 + config_.pairTimeToleranceFrames;
  std::vector<uint32_t> tracks;
  uint64_t firstSeq = nextSeq_;
  for (size_t p : active) firstSeq = std::min(firstSeq, probes_[p].toSeq);
  for (size_t at = size_t(std::max(firstSeq, oldest) - oldest); at < pairs_.size(); ++at) {
    const HeldPair& held = pairs_[at];
    const Landmark& query = held.landmark;
    hashTargets_.clear();
    for (size_t p : active) {
      if (probes_[p].toSeq > held.seq) continue;  // probed there already
      const ProbeTarget& t = probes_[p].target;
      hashes_.clear();
      pairHasher_.pairHashesNear(query, t.logOffset - config_.guideLogBins,
                                 t.logOffset + config_.guideLogBins, t.speed, slackOf(t, query),
                                 hashes_);
      for (uint32_t hash : hashes_) hashTargets_.emplace_back(hash, uint32_t(p));
    }
    if (hashTargets_.empty()) continue;
    // Only the postings of tracks probed at this pair can be kept, so only theirs are read.
    tracks.clear();
    for (const Probe& p : probes_) {
      if (p.fromSeq <= held.seq && held.seq < p.toSeq) tracks.push_back(p.target.track);
    }
    for (const auto& [hash, p] : hashTargets_) tracks.push_back(probes_[p].target.track);
    std::sort(tracks.begin(), tracks.end());
    tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
    std::sort(hashTargets_.begin(), hashTargets_.end());
    hashTargets_.erase(std::unique(hashTargets_.begin(), hashTargets_.end()), hashTargets_.end());
    for (size_t i = 0; i < hashTargets_.size();) {
      const uint32_t hash = hashTargets_[i].first;
      size_t j = i;
      while (j < hashTargets_.size() && hashTargets_[j].first == hash) ++j;
      postings_.clear();
      ++stats_.pairLookups;
      if (index_.lookupTracksAtMost(hash, stopLimit_, tracks, postings_)) {
        stats_.pairPostingsMet += postings_.size();
        for (const PostingHit& posting : postings_) {
          const ReferencePoint reference = pairHasher_.unpack(hash, posting.value);
          const float logOffset = query.anchorLogBin - reference.logBin;
          // The first probe of this track that takes the posting keeps it: an earlier one that
          // covered this pair before, else the first of this round.
          bool taken = false;
          for (size_t p = 0; p < probes_.size() && !taken; ++p) {
            const Probe& other = probes_[p];
            if (other.target.track != posting.track) continue;
            const bool coveredBefore = other.fromSeq <= held.seq && held.seq < other.toSeq;
            if (!coveredBefore) continue;
            taken = accepts(other.target, query, logOffset, reference.farFrames);
          }
          if (taken) continue;
          for (size_t k = i; k < j; ++k) {
            const Probe& probe = probes_[hashTargets_[k].second];
            if (probe.target.track != posting.track) continue;
            if (!accepts(probe.target, query, logOffset, reference.farFrames)) continue;
            // A speed target's hits take the finer speed of their own pitch offset where the
            // times agree with it; a tempo target's hits all carry the target's time speed, so
            // that its alignment is fitted along the tempo rather than along the unchanged pitch.
            const double pitchSpeed = std::exp2(logOffset / config_.binsPerOctave);
            const bool pitchAgrees =
                !isTempo(probe.target) &&
                std::abs(query.farFrames * pitchSpeed - reference.farFrames) <= slack;
            const double speed = pitchAgrees ? pitchSpeed : probe.target.speed;
            out.push_back(
                Hit{posting.track, query.anchorFrame, reference.frame, logOffset, float(speed)});
            ++stats_.pairHitsKept;
            break;
          }
        }
      }
      i = j;
    }
  }
  for (size_t p : active) probes_[p].toSeq = nextSeq_;
  // A probe whose pairs have all gone tells nothing more.
  std::vector<Probe> kept;
  for (size_t p = 0; p < probes_.size(); ++p) {
    const bool isActive = std::find(active.begin(), active.end(), p) != active.end();
    if (isActive || probes_[p].toSeq > oldest) kept.push_back(probes_[p]);
  }
  probes_.swap(kept);
}

}  // namespace kavlo::recognition
