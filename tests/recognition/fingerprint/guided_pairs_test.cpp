// Guided pairs: the strongest triplet alignments name the track, offset and speed of a changed
// query, the pairs probed only there find the true pair hits a probe over the whole speed range
// finds, each once, and the hits an unknown query draws do not grow with the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "recognition/fingerprint/fingerprint_index.h"
#include "recognition/fingerprint/guided_pairs.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/matcher.h"
#include "recognition/fingerprint/target_policy.h"
#include "tests/recognition/fingerprint/random_peaks.h"

namespace kavlo::recognition {
namespace {

using testing::randomPeaks;
using testing::randomTracks;

FingerprintConfig guidedConfig() {
  FingerprintConfig config;
  config.guidedPairs = true;
  return config;
}

// Feeds peaks as the analysis would, a few frames at a time.
std::vector<Hit> guidedHits(GuidedPairCollector& collector, const PeakList& peaks) {
  std::vector<Hit> hits;
  size_t from = 0;
  for (float until = 8; from < peaks.size(); until += 8) {
    size_t to = from;
    while (to < peaks.size() && peaks[to].frame < until) ++to;
    collector.addPeaks(std::span<const Peak>(peaks).subspan(from, to - from), false, hits);
    from = to;
  }
  collector.addPeaks({}, true, hits);
  return hits;
}

std::vector<Hit> plainPairHits(const PostingLookup& index, const FingerprintConfig& config,
                               const PeakList& peaks) {
  HitCollector collector(index, config);
  std::vector<Hit> hits;
  for (const Landmark& l : queryLandmarks(peaks, config)) collector.collect(l, hits);
  return hits;
}

struct Change {
  double factor;   // reference frames per query frame
  bool pitchKept;  // tempo change (time alone) rather than speed change (time and pitch)
};

// Reference track `track` from `start` seconds, heard at a speed or tempo, with jitter, lost peaks
// and foreign peaks.
PeakList changedExcerpt(const PeakList& reference, double start, double seconds, const Change& c,
                        const FingerprintConfig& config) {
  std::mt19937 random(7);
  std::normal_distribution<float> jitter(0, 0.15f);
  std::bernoulli_distribution keep(0.85);
  const double fps = config.framesPerSecond();
  const double shift = c.pitchKept ? 0 : config.binsPerOctave * std::log2(c.factor);
  PeakList query;
  for (const Peak& p : reference) {
    if (p.frame < start * fps || p.frame >= (start + seconds) * fps || !keep(random)) continue;
    const float logBin = float(p.logBin + shift) + jitter(random);
    if (logBin < 0 || logBin > 440) continue;
    query.push_back(Peak{float((p.frame - start * fps) / c.factor) + jitter(random), logBin, 0});
  }
  const PeakList foreign = randomPeaks(99, seconds + 0.5, 25, config);
  query.insert(query.end(), foreign.begin(), foreign.end());
  std::sort(query.begin(), query.end(),
            [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  return query;
}

size_t alignedHits(const std::vector<Hit>& hits, uint32_t track, double startFrame, double factor) {
  return size_t(std::count_if(hits.begin(), hits.end(), [&](const Hit& h) {
    return h.track == track &&
           std::abs(h.referenceFrame - (startFrame + h.queryFrame * factor)) < 2;
  }));
}

FingerprintConfig plainConfig() {
  FingerprintConfig config;
  config.guidedPairs = false;
  return config;
}

TEST(GuidedPairs, TripletsNameTheChangeAndGuidedPairsFindTheTrueHitsOnce) {
  const FingerprintConfig guided = guidedConfig();
  const FingerprintConfig plain = plainConfig();
  std::vector<PeakList> references;
  std::vector<CatalogTrack> tracks = randomTracks(30, 21, 60, 30, guided, references);
  const FingerprintIndex guidedIndex(guided, tracks);
  const FingerprintIndex plainIndex(plain, tracks);
  const double fps = guided.framesPerSecond();
  constexpr uint32_t kTrack = 5;
  for (const Change& c : {Change{1.0, false}, Change{1.04, false}, Change{0.93, false},
                          Change{1.08, true}, Change{0.94, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "factor " << c.factor << (c.pitchKept ? " tempo" : " speed"));
    const double shift = c.pitchKept ? 0 : guided.binsPerOctave * std::log2(c.factor);
    const PeakList query = changedExcerpt(references[kTrack], 20, 6, c, guided);
    GuidedPairCollector collector(guidedIndex, guided);
    const std::vector<Hit> hits = guidedHits(collector, query);

    // The coarse estimate: the track heard, at its offset and speed.
    ASSERT_FALSE(collector.targets().empty());
    const ProbeTarget& best = collector.targets().front();
    EXPECT_EQ(best.track, kTrack);
    EXPECT_NEAR(best.logOffset, shift, 1.0);
    EXPECT_NEAR(best.speed, c.factor, 0.01);

    // The guided pairs find what pairs probed over the whole speed range find (a tempo change
    // they find only guided: the plain pair's time must agree with its pitch).
    const size_t guidedTrue = alignedHits(hits, kTrack, 20 * fps, c.factor);
    const std::vector<Hit> all = plainPairHits(plainIndex, plain, query);
    const size_t plainTrue = alignedHits(all, kTrack, 20 * fps, c.factor);
    EXPECT_GE(double(guidedTrue), 0.8 * double(plainTrue)) << guidedTrue << " of " << plainTrue;
    EXPECT_GE(guidedTrue, 100u);
    // Each once, however the targets came and went while the query was fed: no more than the
    // plain probe finds where both can.
    if (!c.pitchKept) {
      EXPECT_LE(guidedTrue, plainTrue + plainTrue / 20);
    }
    // And hold a fraction of the chance hits.
    EXPECT_LT(hits.size() - guidedTrue, (all.size() - plainTrue) / 4)
        << hits.size() << " against " << all.size();
  }
}

// A tempo change (time without pitch, as a key lock plays it): the target's speed comes from the
// slope of its triplet hits, finer than one triplet's time ratio gives it, and the alignment of
// the guided pair hits follows that tempo over the whole excerpt, where a fit along the unchanged
// pitch would hold only the second or so in which the two still agree.
TEST(GuidedPairs, ATempoChangeIsMeasuredFromTheSlopeAndAlignedOverTheWholeExcerpt) {
  const FingerprintConfig guided = guidedConfig();
  std::vector<PeakList> references;
  const FingerprintIndex index(guided, randomTracks(30, 21, 60, 30, guided, references));
  const double fps = guided.framesPerSecond();
  constexpr uint32_t kTrack = 5;
  for (const double factor : {1.08, 0.92, 1.05}) {
    SCOPED_TRACE(factor);
    const PeakList query = changedExcerpt(references[kTrack], 20, 6, {factor, true}, guided);
    GuidedPairCollector collector(index, guided);
    const std::vector<Hit> hits = guidedHits(collector, query);
    ASSERT_FALSE(collector.targets().empty());
    EXPECT_EQ(collector.targets().front().track, kTrack);
    EXPECT_NEAR(collector.targets().front().speed, factor, 0.003);

    AlignmentScratch scratch;
    const Alignment a = alignHits(hits, 0, guided, scratch);
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.track, kTrack);
    EXPECT_NEAR(a.speed, factor, 0.003);
    EXPECT_NEAR(a.referenceStartFrame, 20 * fps, 3);
    EXPECT_NEAR(a.logOffset, 0, 1.0);
    EXPECT_GE(a.spanFrames, 5 * fps);
  }
}

// An unknown query draws chance hits from every track with plain pairs, and from the few targets
// alone with guided pairs.
TEST(GuidedPairs, HitsOfUnknownAudioAreBoundedByTheTargetsNotTheCatalog) {
  const FingerprintConfig guided = guidedConfig();
  const FingerprintConfig plain = plainConfig();
  const PeakList query = randomPeaks(1234, 8, 60, guided);
  size_t guidedHitCount[2] = {0, 0};
  size_t plainHitCount[2] = {0, 0};
  const uint32_t sizes[2] = {20, 200};
  for (int i = 0; i < 2; ++i) {
    std::vector<PeakList> references;
    const std::vector<CatalogTrack> tracks =
        randomTracks(sizes[i], 500, 60, 30, guided, references);
    const FingerprintIndex guidedIndex(guided, tracks);
    const FingerprintIndex plainIndex(plain, tracks);
    GuidedPairCollector collector(guidedIndex, guided);
    const std::vector<Hit> hits = guidedHits(collector, query);
    std::set<uint32_t> hitTracks;
    for (const Hit& h : hits) hitTracks.insert(h.track);
    EXPECT_LE(collector.targets().size(), size_t(guided.guideCandidates + guided.pairVoteTargets));
    guidedHitCount[i] = hits.size();
    EXPECT_LE(hitTracks.size(), sizes[i] / 4);
    plainHitCount[i] = plainPairHits(plainIndex, plain, query).size();
  }
  // Plain pairs: every track draws its share. Guided: only the targets' tracks do, and more of
  // them only as chance alignments come and go among more tracks.
  EXPECT_GT(plainHitCount[1], 5 * plainHitCount[0]);
  EXPECT_LT(double(guidedHitCount[1]) / double(guidedHitCount[0]),
            0.5 * double(plainHitCount[1]) / double(plainHitCount[0]))
      << guidedHitCount[0] << " then " << guidedHitCount[1];
  EXPECT_LT(guidedHitCount[1], plainHitCount[1] / 10);
}

// Every track holds the same second of peaks (a sample many tracks share), and the query hears it
// with an excerpt of one track: the shared triplets find every track. Within a budget a landmark
// keeps its rarer triplet hashes, so the shared second's hits are left out and the track heard
// is still the target, at its speed, with the pair hits it had.
TEST(GuidedPairs, ALandmarkKeepsItsRarestTripletHashesWithinTheBudget) {
  const FingerprintConfig guided = guidedConfig();
  const double fps = guided.framesPerSecond();
  std::vector<PeakList> references;
  std::vector<CatalogTrack> tracks = randomTracks(30, 21, 60, 30, guided, references);
  const PeakList shared = randomPeaks(555, 1, 30, guided);
  for (CatalogTrack& track : tracks) {
    for (const Peak& p : shared)
      track.peaks.push_back(Peak{float(p.frame + 50 * fps), p.logBin, 0});
    std::sort(track.peaks.begin(), track.peaks.end(),
              [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  }
  constexpr uint32_t kTrack = 5;
  PeakList query = changedExcerpt(references[kTrack], 20, 6, {1.04, false}, guided);
  for (const Peak& p : shared) query.push_back(Peak{float(p.frame + 3 * fps), p.logBin, 0});
  std::sort(query.begin(), query.end(),
            [](const Peak& a, const Peak& b) { return a.frame < b.frame; });
  uint64_t tripletHits[2] = {0, 0};
  size_t trueHits[2] = {0, 0};
  const int budgets[2] = {0, 16};  // none, and fewer than the tracks sharing the second
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(budgets[i]);
    FingerprintConfig config = guided;
    config.stopListFactor = 0;
    config.guideTripletPostingsPerLandmark = budgets[i];
    const FingerprintIndex index(config, tracks);
    GuidedPairCollector collector(index, config);
    const std::vector<Hit> hits = guidedHits(collector, query);
    ASSERT_FALSE(collector.targets().empty());
    EXPECT_EQ(collector.targets().front().track, kTrack);
    EXPECT_NEAR(collector.targets().front().speed, 1.04, 0.01);
    tripletHits[i] = collector.stats().tripletHits;
    trueHits[i] = alignedHits(hits, kTrack, 20 * fps, 1.04);
  }
  // The shared second draws a third of the hits without a budget, and hardly any within it.
  EXPECT_LT(4 * tripletHits[1], 3 * tripletHits[0]) << tripletHits[1] << " of " << tripletHits[0];
  EXPECT_GE(double(trueHits[1]), 0.9 * double(trueHits[0])) << trueHits[1] << " of " << trueHits[0];
}

// strongestTargets as first written: every hit sorted into its cell. The counted version must give
// exactly what this gives.
std::vector<ProbeTarget> referenceStrongestTargets(std::span<const Hit> hits,
                                                   const FingerprintConfig& config, size_t count,
                                                   int minVotes) {
  std::vector<ProbeTarget> targets;
  if (hits.empty() || count == 0) return targets;
  double origin = hits[0].queryFrame;
  for (const Hit& hit : hits) origin = std::min<double>(origin, hit.queryFrame);
  const double startFrames = 4 * config.voteTimeFrames;
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  for (uint32_t i = 0; i < hits.size(); ++i) {
    const Hit& hit = hits[i];
    const double start = hit.referenceFrame - hit.speed * (hit.queryFrame - origin);
    const int64_t offsetBin = int64_t(std::floor(hit.logOffset / config.voteLogBins));
    const int64_t startBin = int64_t(std::floor(start / startFrames));
    keyed.emplace_back((uint64_t(hit.track) << 40) |
                           (uint64_t(std::clamp<int64_t>(offsetBin + 128, 0, 255)) << 32) |
                           uint64_t(uint32_t(std::clamp<int64_t>(startBin, INT32_MIN, INT32_MAX) +
                                             int64_t(1u << 31))),
                       i);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
    if (int(j - i) >= minVotes) runs.emplace_back(i, j);
    i = j;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    return a.second - a.first > b.second - b.first;
  });
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  for (const auto& [begin, end] : runs) {
    if (targets.size() >= count) break;
    const uint32_t track = hits[keyed[begin].second].track;
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const ProbeTarget& t) { return t.track == track; })) {
      continue;
    }
    ProbeTarget target;
    target.track = track;
    target.votes = int(end - begin);
    std::vector<double> offsets, speeds, starts;
    for (size_t i = begin; i < end; ++i) offsets.push_back(hits[keyed[i].second].logOffset);
    for (size_t i = begin; i < end; ++i) speeds.push_back(hits[keyed[i].second].speed);
    target.logOffset = median(offsets);
    const double speed = median(speeds);
    // The slope fit, over the members in hit order.
    for (size_t i = begin; i < end; ++i) {
      const Hit& h = hits[keyed[i].second];
      starts.push_back(h.referenceFrame - speed * h.queryFrame);
    }
    const double start = median(starts);
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0, first = 1e300, last = -1e300;
    for (size_t i = begin; i < end; ++i) {
      const double x = hits[keyed[i].second].queryFrame, y = hits[keyed[i].second].referenceFrame;
      if (std::abs(y - start - speed * x) > 2 * config.voteTimeFrames) continue;
      sx += x, sy += y, sxx += x * x, sxy += x * y, n += 1;
      first = std::min(first, x), last = std::max(last, x);
    }
    target.speed = speed;
    const double variance = n > 0 ? sxx / n - (sx / n) * (sx / n) : 0;
    if (n >= 4 && last - first >= config.framesPerSecond() && variance > 0) {
      const double slope = (sxy / n - (sx / n) * (sy / n)) / variance;
      if (slope >= 1 / (1 + config.maxSpeedChange) && slope <= 1 + config.maxSpeedChange) {
        target.speed = slope;
      }
    }
    targets.push_back(target);
  }
  return targets;
}

// Triplet hits of a window: aligned runs of `runHits` hits each in `runs` places spread over
// `tracks` tracks (several places a track, runs of equal size that tie), and `chance` hits, nearly
// all alone in their cell.
std::vector<Hit> windowHits(uint32_t seed, int tracks, int runs, int runHits, int chance) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<Hit> hits;
  for (int r = 0; r < runs; ++r) {
    const uint32_t track = uint32_t(random() % uint32_t(tracks));
    const float offset = float(int(random() % 60) - 30) + 0.1f;
    const float speed = 0.95f + 0.1f * unit(random);
    const float start = float(random() % 20000);
    for (int i = 0; i < runHits; ++i) {
      Hit h;
      h.track = track;
      h.queryFrame = 300 * unit(random);
      h.referenceFrame = start + 8 * unit(random) + speed * h.queryFrame;
      h.logOffset = offset + 0.8f * unit(random);
      h.speed = speed + 0.004f * (unit(random) - 0.5f);
      hits.push_back(h);
    }
  }
  for (int i = 0; i < chance; ++i) {
    Hit h;
    h.track = uint32_t(random() % 20000);
    h.queryFrame = 300 * unit(random);
    h.referenceFrame = 30000 * unit(random);
    h.logOffset = 60 * unit(random) - 30;
    h.speed = 0.92f + 0.16f * unit(random);
    hits.push_back(h);
  }
  std::shuffle(hits.begin(), hits.end(), random);
  return hits;
}

void expectSameTargets(const std::vector<ProbeTarget>& got, const std::vector<ProbeTarget>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].track, want[i].track) << i;
    EXPECT_EQ(got[i].votes, want[i].votes) << i;
    EXPECT_EQ(got[i].logOffset, want[i].logOffset) << i;
    EXPECT_EQ(got[i].speed, want[i].speed) << i;
  }
}

// Counting the cells first and sorting only the hits of full ones changes no target: the same
// cells, in the same order, with every field equal, whether the storage is fresh or reused.
TEST(GuidedPairs, TheStrongestTargetsAreThoseOfSortingEveryHit) {
  const FingerprintConfig config = guidedConfig();
  struct Case {
    uint32_t seed;
    int tracks, runs, runHits, chance;
    int minVotes;
    size_t count;
  };
  // clang-format off
  const Case cases[] = {
      {1, 5, 12, 2, 20000, 2, 6},     // runs of 2 among many singletons, ties everywhere
      {2, 5, 12, 2, 20000, 3, 6},     // the same bar above every run: no target
      {3, 3, 20, 4, 5000, 2, 100},    // more places than tracks, every track kept
      {4, 40, 40, 3, 50000, 3, 6},    // ties at the bar, count limits the choice
      {5, 8, 30, 5, 2000, 1, 6},      // every hit a vote: chance tracks compete
      {6, 8, 30, 5, 2000, 1, 1000},   // ... and all of them kept
      {7, 10, 10, 12, 100000, 2, 1},  // one target out of many chance hits
      {8, 2, 3, 600, 1000, 256, 6},   // cells beyond the counters' range
      {9, 2, 3, 600, 1000, 300, 6},
      {10, 1, 1, 1, 0, 1, 6},         // a single hit
      {11, 6, 50, 2, 300, 2, 0},      // no target asked for
      {12, 4, 6, 6, 0, 2, 3},         // no chance hits
  };
  // clang-format on
  TargetScratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
    const std::vector<Hit> hits = windowHits(c.seed, c.tracks, c.runs, c.runHits, c.chance);
    const std::vector<ProbeTarget> expected =
        referenceStrongestTargets(hits, config, c.count, c.minVotes);
    for (int fresh = 0; fresh < 2; ++fresh) {
      const std::vector<ProbeTarget> got =
          fresh ? strongestTargets(hits, config, c.count, c.minVotes)
                : strongestTargets(hits, config, c.count, c.minVotes, scratch);
      expectSameTargets(got, expected);
    }
    // Held in a window, as the collector holds them, whole and after the oldest third has left
    // (from the front, in the order they came): the origin and every cell as of the hits left.
    TripletWindow window;
    for (const Hit& h : hits) window.add(h, tripletCellGroup(h, config));
    for (const float dropBefore : {-1.0f, 100.0f, 250.0f}) {
      SCOPED_TRACE(::testing::Message() << "dropped before " << dropBefore);
      window.dropBefore(dropBefore);
      size_t first = 0;
      while (first < hits.size() && hits[first].queryFrame < dropBefore) ++first;
      ASSERT_EQ(window.size(), hits.size() - first);
      const std::span<const Hit> left = std::span<const Hit>(hits).subspan(first);
      const std::vector<ProbeTarget> want =
          referenceStrongestTargets(left, config, c.count, c.minVotes);
      const std::vector<ProbeTarget> got =
          strongestTargets(window, config, c.count, c.minVotes, scratch);
      expectSameTargets(got, want);
    }
    if (c.seed == 1 || c.seed == 8 || c.seed == 9) {
      EXPECT_FALSE(expected.empty());
    }
  }
}

// A target is probed as a tempo change only at a tempo its triplets measured within the speed
// range; a speed clamped at the range's edge, or a tempo beyond the range, falls back to the speed
// change its frequency offset gives.
TEST(GuidedPairs, ATargetIsProbedAtATempoOnlyWhereItsTripletsMeasuredOneInRange) {
  const FingerprintConfig config = guidedConfig();
  const double edge = 1 + config.maxSpeedChange;
  const auto offsetOf = [&](double speed) { return config.binsPerOctave * std::log2(speed); };
  struct Case {
    const char* what;
    double speed, pitchSpeed, probed;
  };
  // clang-format off
  const Case cases[] = {
      {"unchanged",                       1.0,        1.0,   1.0},
      {"a speed change",                  1.06,       1.06,  1.06},
      {"tempo +8 %, pitch kept",          1.08,       1.0,   1.08},
      {"tempo -8 %, pitch kept",          1 / 1.08,   1.0,   1 / 1.08},
      {"clamped at the fast edge",        edge,       0.96,  0.96},
      {"clamped at the slow edge",        1 / edge,   1.03,  1.03},
      {"a speed change at the edge",      edge,       edge,  edge},
      {"tempo beyond the range",          0.95,       1.06,  1.06},
      {"tempo beyond the range, faster",  1.05,       0.95,  0.95},
  };
  // clang-format on
  for (const Case& c : cases) {
    ProbeTarget target;
    target.speed = c.speed;
    target.logOffset = offsetOf(c.pitchSpeed);
    EXPECT_NEAR(probedSpeed(target, config), c.probed, 1e-9) << c.what;
  }
}

}  // namespace
}  // namespace kavlo::recognition
