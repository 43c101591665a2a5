// The pair vote: cell counts that come and go with the window, a track named by its pairs where
// too few of its triplets survive to make it a target, unknown audio far weaker, and the cost
// bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "recognition/fingerprint/fingerprint_index.h"
#include "recognition/fingerprint/guided_pairs.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/pair_vote_targets.h"
#include "recognition/fingerprint/reference_postings.h"
#include "tests/recognition/fingerprint/random_peaks.h"

namespace kavlo::recognition {
namespace {

using testing::randomPeaks;
using testing::randomTracks;

TEST(PairVote, CellCountsFollowAddsAndRemovesThroughCollidingRuns) {
  // A small table, so that runs of neighbours wrap around its end and removals shift them back.
  CellCounts counts(40);
  std::map<uint64_t, uint32_t> want;
  std::vector<uint64_t> held;
  std::mt19937 random(3);
  for (int step = 0; step < 20000; ++step) {
    if (held.empty() || (want.size() < 40 && random() % 3 != 0)) {
      const uint64_t key = voteCellKey(random() % 7, int64_t(random() % 13) - 6);
      if (want.size() == 40 && !want.count(key)) continue;
      ASSERT_EQ(counts.add(key), ++want[key]);
      held.push_back(key);
    } else {
      const size_t i = random() % held.size();
      counts.remove(held[i]);
      if (--want[held[i]] == 0) want.erase(held[i]);
      held[i] = held.back();
      held.pop_back();
    }
    if (step % 97 == 0) {
      for (uint32_t track = 0; track < 7; ++track) {
        for (int64_t start = -6; start <= 6; ++start) {
          const uint64_t key = voteCellKey(track, start);
          const auto it = want.find(key);
          ASSERT_EQ(counts.count(key), it == want.end() ? 0u : it->second)
              << "step " << step << " track " << track << " start " << start;
        }
      }
      ASSERT_EQ(counts.size(), want.size());
    }
  }
  // A key never added is not found, and removing it changes nothing.
  counts.remove(voteCellKey(99, 0));
  EXPECT_EQ(counts.count(voteCellKey(99, 0)), 0u);
  EXPECT_EQ(counts.size(), want.size());
}

TEST(PairVote, AFullTableRefusesNewCellsButKeepsCounting) {
  CellCounts counts(8);  // 16 slots, half of them usable
  for (uint32_t track = 0; track < 8; ++track) EXPECT_EQ(counts.add(voteCellKey(track, 0)), 1u);
  EXPECT_EQ(counts.add(voteCellKey(8, 0)), 0u);
  EXPECT_EQ(counts.add(voteCellKey(3, 0)), 2u);
  counts.remove(voteCellKey(5, 0));
  EXPECT_EQ(counts.add(voteCellKey(8, 0)), 1u);
}

// Random tracks with their durations: the vote weighs chance against the catalog's length.
std::vector<CatalogTrack> timedTracks(uint32_t count, uint32_t firstSeed, double seconds,
                                      const FingerprintConfig& config,
                                      std::vector<PeakList>& references) {
  std::vector<CatalogTrack> tracks =
      randomTracks(count, firstSeed, seconds, 30, config, references);
  for (CatalogTrack& t : tracks) t.metadata.durationSeconds = seconds;
  return tracks;
}

FingerprintConfig guidedConfig() {
  FingerprintConfig config;
  config.guidedPairs = true;
  return config;
}

// Reference audio from `start` seconds heard in heavy noise: each peak survives with `keep`, with
// jitter, among many foreign peaks. Pairs need two peaks to survive, triplets three.
PeakList noisyExcerpt(const PeakList& reference, double start, double seconds, double keep,
                      uint32_t seed, const FingerprintConfig& config) {
  std::mt19937 random(seed);
  std::normal_distribution<float> jitter(0, 0.15f);
  std::bernoulli_distribution kept(keep);
  const double fps = config.framesPerSecond();
  PeakList query;
  for (const Peak& p : reference) {
    if (p.frame < start * fps || p.frame >= (start + seconds) * fps || !kept(random)) continue;
    query.push_back(
        Peak{float(p.frame - start * fps) + jitter(random), p.logBin + jitter(random), 0});
  }
  const PeakList foreign = randomPeaks(seed + 1, seconds, 40, config);
  query.insert(query.end(), foreign.begin(), foreign.end());
  std::sort(query.begin(), query.end(),
            [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  return query;
}

std::vector<ProbeTarget> voteTargets(PairVoteTargets& vote, const PeakList& query,
                                     const FingerprintConfig& config) {
  vote.add(queryLandmarks(query, pairSettings(config)));
  std::vector<ProbeTarget> targets;
  vote.addTargets(targets);
  return targets;
}

// Feeds peaks as the analysis would, a few frames at a time, and gathers every target named.
std::vector<uint32_t> trackTargets(GuidedPairCollector& collector, const PeakList& peaks) {
  std::vector<Hit> hits;
  std::vector<uint32_t> named;
  size_t from = 0;
  for (float until = 8; from < peaks.size(); until += 8) {
    size_t to = from;
    while (to < peaks.size() && peaks[to].frame < until) ++to;
    collector.addPeaks(std::span<const Peak>(peaks).subspan(from, to - from), false, hits);
    for (const ProbeTarget& t : collector.targets()) named.push_back(t.track);
    from = to;
  }
  collector.addPeaks({}, true, hits);
  return named;
}

TEST(PairVote, NamesATrackWhoseTripletsAreLostInNoiseAndNothingForUnknownAudio) {
  const FingerprintConfig config = guidedConfig();
  std::vector<PeakList> references;
  const std::vector<CatalogTrack> tracks = timedTracks(60, 41, 60, config, references);
  const FingerprintIndex index(config, tracks);
  const double fps = config.framesPerSecond();
  constexpr uint32_t kTrack = 7;
  const PeakList query = noisyExcerpt(references[kTrack], 20, 6, 0.3, 5, config);

  PairVoteTargets vote(index, pairSettings(config), config);
  const std::vector<ProbeTarget> named = voteTargets(vote, query, config);
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named.front().track, kTrack);
  EXPECT_EQ(named.front().logOffset, 0.0);
  EXPECT_EQ(named.front().speed, 1.0);
  EXPECT_GE(named.front().votes, config.pairVoteMinVotes);

  // The collector names the track only with the vote once the triplet cells must reach a bar that
  // its few surviving triplets miss (in a large catalog, chance cells of other tracks outvote
  // them).
  FingerprintConfig strict = config;
  strict.guideMinVotes = 6;
  FingerprintConfig without = strict;
  without.pairVoteLookupsPerSecond = 0;
  GuidedPairCollector plain(index, without);
  GuidedPairCollector voted(index, strict);
  const std::vector<uint32_t> tripletsNamed = trackTargets(plain, query);
  const std::vector<uint32_t> bothNamed = trackTargets(voted, query);
  EXPECT_EQ(std::count(tripletsNamed.begin(), tripletsNamed.end(), kTrack), 0);
  EXPECT_GT(std::count(bothNamed.begin(), bothNamed.end(), kTrack), 0);

  // Unknown audio gathers no support as strong as the track heard in noise.
  PairVoteTargets unknown(index, pairSettings(config), config);
  for (const ProbeTarget& t : voteTargets(unknown, randomPeaks(77, 6, 70, config), config))
    EXPECT_LT(t.votes, named.front().votes);

  // Once the window has passed, the counts are gone.
  vote.dropBefore(7 * fps);
  EXPECT_EQ(vote.stats().votesHeld, 0u);
  std::vector<ProbeTarget> after;
  vote.addTargets(after);
  EXPECT_TRUE(after.empty());
}

TEST(PairVote, LookupsAndVotesStayWithinTheirBounds) {
  FingerprintConfig config = guidedConfig();
  config.pairVoteLookupsPerSecond = 20;
  config.pairVoteMaxVotes = 200;
  std::vector<PeakList> references;
  const std::vector<CatalogTrack> tracks = timedTracks(40, 300, 60, config, references);
  const FingerprintIndex index(config, tracks);
  // Clean audio: every pair could vote.
  const PeakList query = noisyExcerpt(references[3], 10, 10, 1.0, 9, config);
  PairVoteTargets vote(index, pairSettings(config), config);
  const std::vector<ProbeTarget> named = voteTargets(vote, query, config);
  // At most 20 pairs a second (and half a second's saved up at the start), each a few hashes.
  const size_t pairs = queryLandmarks(query, pairSettings(config)).size();
  EXPECT_GT(pairs, 10u * 20u * 4u);
  EXPECT_LE(vote.stats().pairs, size_t(20 * 10 + 10));
  EXPECT_LE(vote.stats().lookups, 6 * vote.stats().pairs);
  EXPECT_EQ(vote.stats().votesHeld, 200u);
  // The bound cuts the evidence, not the answer.
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named.front().track, 3u);
}

}  // namespace
}  // namespace kavlo::recognition
