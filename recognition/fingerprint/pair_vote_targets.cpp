#include "recognition/fingerprint/pair_vote_targets.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kavlo::recognition {
namespace {

constexpr uint64_t kCountOne = uint64_t(1) << 48;
// Start bins are kept in 24 bits around this origin (a reference frame fits in 20 bits).
constexpr int64_t kStartOrigin = int64_t(1) << 23;
// A posting votes only where its anchor is this close to the query's in log bins (no pitch
// change) and its time agrees within the pair tolerance.
constexpr double kNominalLogBins = 1.0;
// Tokens saved up while no pair came, in seconds of the budget.
constexpr double kTokenSeconds = 0.5;
// The leaders kept at most; the weakest goes when a new one comes.
constexpr size_t kMaxLeaders = 64;

}  // namespace

uint64_t voteCellKey(uint32_t track, int64_t startBin) {
  const uint64_t start = uint64_t(std::clamp<int64_t>(startBin + kStartOrigin, 0, 0xFFFFFF));
  // +1: key 0 marks an empty slot.
  return ((uint64_t(track & 0xFFFFFF) << 24) | start) + 1;
}

CellCounts::CellCounts(size_t cells) {
  const size_t capacity = std::bit_ceil(std::max<size_t>(16, 2 * cells));
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
}

size_t CellCounts::slotOf(uint64_t key) const {
  return size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
}

uint32_t CellCounts::add(uint64_t key) {
  for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
    uint64_t& slot = slots_[i];
    if (slot == 0) {
      if (2 * (size_ + 1) > slots_.size()) return 0;
      slot = key | kCountOne;
      ++size_;
      return 1;
    }
    if ((slot & kKeyMask) == key) {
      if ((slot >> 48) == 0xFFFF) return 0xFFFF;
      slot += kCountOne;
      return uint32_t(slot >> 48);
    }
  }
}

void CellCounts::remove(uint64_t key) {
  size_t i = slotOf(key);
  for (;; i = (i + 1) & mask_) {
    if (slots_[i] == 0) return;
    if ((slots_[i] & kKeyMask) == key) break;
  }
  if ((slots_[i] >> 48) > 1) {
    slots_[i] -= kCountOne;
    return;
  }
  // Backward-shift deletion: move up every later entry of the run that may sit in the hole.
  --size_;
  for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
    if (slots_[j] == 0) break;
    const size_t home = slotOf(slots_[j] & kKeyMask);
    // The entry at j may move to i when its home does not lie cyclically in (i, j].
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = 0;
}

uint32_t CellCounts::count(uint64_t key) const {
  for (size_t i = slotOf(key);; i = (i + 1) & mask_) {
    if (slots_[i] == 0) return 0;
    if ((slots_[i] & kKeyMask) == key) return uint32_t(slots_[i] >> 48);
  }
}

PairVoteTargets::PairVoteTargets(const PostingLookup& index, const FingerprintConfig& pairConfig,
                                 const FingerprintConfig& config)
    : config_(config),
      index_(index),
      hasher_(pairConfig),
      postingLimit_(0),
      counts_(size_t(std::max(0, config.pairVoteMaxVotes))) {
  // The mean over every posting the index holds (its triplets too, in a guided index): a bar
  // that only ever lets more through.
  const double mean =
      double(index.totals().postingCount) / double(std::max(1u, hasher_.hashCount()));
  postingLimit_ = size_t(std::max(16.0, config.pairVoteStopFactor * mean));
}

void PairVoteTargets::add(std::span<const Landmark> pairs) {
  if (config_.pairVoteLookupsPerSecond <= 0 || config_.pairVoteMaxVotes <= 0) return;
  const double fps = config_.framesPerSecond();
  const double perFrame = config_.pairVoteLookupsPerSecond / fps;
  const double maxTokens = std::max(1.0, config_.pairVoteLookupsPerSecond * kTokenSeconds);
  const double postingsPerFrame = config_.pairVotePostingsPerSecond / fps;
  const double maxPostingTokens = config_.pairVotePostingsPerSecond * kTokenSeconds;
  const double tolerance = 0.5 + config_.pairTimeToleranceFrames;
  const double cellFrames = config_.voteTimeFrames;
  for (const Landmark& pair : pairs) {
    if (pair.anchorFrame > lastFrame_) {
      const double elapsed = lastFrame_ < 0 ? 1e300 : pair.anchorFrame - lastFrame_;
      tokens_ = std::min(maxTokens, tokens_ + perFrame * elapsed);
      postingTokens_ = std::min(maxPostingTokens, postingTokens_ + postingsPerFrame * elapsed);
      lastFrame_ = pair.anchorFrame;
    }
    if (pair.anchorFrame != lastAnchor_) {
      lastAnchor_ = pair.anchorFrame;
      takenAtAnchor_ = 0;
    }
    // A pair is taken while both budgets last; its postings may overdraw the second, which then
    // waits until it is paid back.
    if (tokens_ < 1 || postingTokens_ <= 0 || takenAtAnchor_ >= config_.pairVotePairsPerAnchor) {
      continue;
    }
    tokens_ -= 1;
    ++takenAtAnchor_;
    ++stats_.pairs;
    hashes_.clear();
    hasher_.pairHashesNear(pair, -kNominalLogBins, kNominalLogBins, 1.0, 0.0, hashes_);
    size_t cast = 0;
    for (uint32_t hash : hashes_) {
      postings_.clear();
      ++stats_.lookups;
      if (!index_.lookupAtMost(hash, postingLimit_, postings_)) continue;
      stats_.postingsMet += postings_.size();
      postingTokens_ -= double(postings_.size());
      for (const PostingHit& posting : postings_) {
        const ReferencePoint reference = hasher_.unpack(hash, posting.value);
        if (std::abs(pair.anchorLogBin - reference.logBin) > kNominalLogBins) continue;
        if (std::abs(pair.farFrames - reference.farFrames) > tolerance) continue;
        if (votes_.size() >= size_t(config_.pairVoteMaxVotes)) break;
        const double start = reference.frame - pair.anchorFrame;
        const uint64_t key = voteCellKey(posting.track, int64_t(std::floor(start / cellFrames)));
        const uint32_t n = counts_.add(key);
        if (n == 0) break;  // full: the bound holds
        votes_.push_back(key);
        ++cast;
        if (n >= uint32_t(std::max(1, config_.pairVoteMinVotes / 2))) noteLeader(key, n);
      }
    }
    if (cast > 0) batches_.push_back(Batch{pair.anchorFrame, cast});
  }
  stats_.votesHeld = votes_.size();
}

void PairVoteTargets::dropBefore(double frame) {
  while (!batches_.empty() && batches_.front().anchorFrame < frame) {
    for (size_t i = 0; i < batches_.front().votes; ++i) {
      counts_.remove(votes_.front());
      votes_.pop_front();
    }
    batches_.pop_front();
  }
  stats_.votesHeld = votes_.size();
}

void PairVoteTargets::noteLeader(uint64_t key, uint32_t count) {
  if (std::find(leaders_.begin(), leaders_.end(), key) != leaders_.end()) return;
  if (leaders_.size() < kMaxLeaders) {
    leaders_.push_back(key);
    return;
  }
  auto weakest = std::min_element(leaders_.begin(), leaders_.end(), [&](uint64_t a, uint64_t b) {
    return counts_.count(a) < counts_.count(b);
  });
  if (counts_.count(*weakest) < count) *weakest = key;
}

uint32_t PairVoteTargets::supportOf(uint64_t key) const {
  // A true alignment's starts spread over about a frame, so it may straddle two cells.
  return counts_.count(key) + std::max(counts_.count(key - 1), counts_.count(key + 1));
}

void PairVoteTargets::addTargets(std::vector<ProbeTarget>& targets) {
  if (config_.pairVoteTargets <= 0) return;
  struct Leader {
    uint32_t support;
    uint64_t key;
  };
  std::vector<Leader> ranked;
  const uint32_t bar = uint32_t(std::max(1, config_.pairVoteMinVotes));
  for (uint64_t key : leaders_) {
    const uint32_t support = supportOf(key);
    if (support >= bar) ranked.push_back({support, key});
  }
  // Leaders that fell away are forgotten.
  leaders_.erase(std::remove_if(leaders_.begin(), leaders_.end(),
                                [&](uint64_t key) { return counts_.count(key) == 0; }),
                 leaders_.end());
  std::sort(ranked.begin(), ranked.end(), [](const Leader& a, const Leader& b) {
    return a.support != b.support ? a.support > b.support : a.key < b.key;
  });
  int added = 0;
  for (const Leader& leader : ranked) {
    if (added >= config_.pairVoteTargets) break;
    const uint32_t track = uint32_t(((leader.key - 1) >> 24) & 0xFFFFFF);
    const bool known = std::any_of(targets.begin(), targets.end(),
                                   [&](const ProbeTarget& t) { return t.track == track; });
    if (known) continue;
    targets.push_back(ProbeTarget{track, 0.0, 1.0, int(leader.support)});
    ++added;
  }
}

}  // namespace kavlo::recognition
