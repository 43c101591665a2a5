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
    EXPECT_LE(collector.targets().size(), size_t(guided.guideCandidates));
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

}  // namespace
}  // namespace kavlo::recognition
