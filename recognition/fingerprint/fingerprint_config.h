// Every tunable of the landmark fingerprinter in one record: analysis rate and spectrum, peak
// quotas, landmark pairing, lookup tolerances, voting and the reporting cadence. The catalog and
// the session must use the same analysis fields (sample rate, hop, frequency axis); the catalog
// stores them and a session refuses a catalog built with different ones.
#pragma once

#include <cstdint>

namespace kavlo::recognition {

// The hashing a new catalog holds unless its maker chooses (CMake option KAVLO_GUIDED_PAIRS);
// an existing catalog records its own, which every reader and writer follows.
#ifdef KAVLO_GUIDED_PAIRS
inline constexpr bool kGuidedPairsByDefault = true;
#else
inline constexpr bool kGuidedPairsByDefault = false;
#endif

struct FingerprintConfig {
  // Analysis signal: mono at this rate.
  int sampleRate = 8000;
  // Short-time spectrum: window length and hop in samples (Hann window).
  int fftSize = 1024;
  int hopSize = 128;
  // Frequency range searched for peaks, in hertz.
  double minFrequencyHz = 150.0;
  double maxFrequencyHz = 3600.0;
  // Log-frequency axis: bins per octave, counted from minFrequencyHz. A speed change by a factor s
  // moves every peak by binsPerOctave * log2(s) bins.
  double binsPerOctave = 96.0;

  // Peak picking: a peak is the largest value within +-peakTimeRadius frames and
  // +-peakFrequencyRadius spectrum bins, and at least peakFloorDb above the quietest frames.
  int peakTimeRadius = 3;
  int peakFrequencyRadius = 4;
  float peakFloorDb = -75.0f;  // absolute floor, dB relative to a full-scale sine
  // Quotas: each tile of tileFrames frames and each of the frequencyBands log-equal bands keeps
  // at most this many peaks, the strongest first. Queries keep more than references so that the
  // reference peaks survive among them when noise adds its own.
  int tileFrames = 16;
  int frequencyBands = 4;
  int referencePeaksPerBand = 2;
  int queryPeaksPerBand = 4;

  // Landmarks: each anchor peak takes the first later peaks within [minPairFrames,
  // maxPairFrames] frames and +-maxPairLogBins log bins as its targets (a query's zone is widened
  // by the speed range). landmarkPeaks chooses the landmark:
  //  2: pairs (anchor, target), referenceFanOut / queryFanOut targets. Hashed with the anchor's
  //     frequency bucket and the pair's time difference, so a query probes every hash its speed
  //     range allows (about 15 lookups a pair at +-9 %), and a tempo change (time without pitch)
  //     is found only where its drift stays within the tolerances.
  //  3: triplets (anchor and two targets), hashed by quantities no speed or tempo change moves
  //     (log-frequency differences, the ratio of the two time differences) and a band of the
  //     anchor frequency: at most four lookups a triplet whatever the speed range. A reference
  //     anchor files the first referenceTriplets pairs of its referenceTripletTargets targets; a
  //     query anchor looks up every pair of its queryTripletTargets targets.
  // Pairs outlast noise better (two peaks must survive rather than three); triplets cost a
  // fraction of the lookups and hits, and find tempo changes.
  int landmarkPeaks = 2;
  int minPairFrames = 1;
  int maxPairFrames = 31;
  int maxPairLogBins = 80;
  int referenceFanOut = 5;
  int queryFanOut = 6;
  int referenceTripletTargets = 3;
  int referenceTriplets = 2;
  int queryTripletTargets = 7;
  // A hash that recurs more than this often within one track (a held chord, a drone) says little
  // about where in the track it is; such landmarks are left out of the index.
  int maxHashRepeatsPerTrack = 8;
  // Hash quantisation: frequency difference step (log bins); the anchor frequency bucket of
  // pairs (log bins); the anchor band of triplets (log bins; at least twice the speed range's
  // shift, so a query reaches at most two bands) and the levels of their near/far time ratio.
  double pairLogBinStep = 2.0;
  double anchorBucketLogBins = 4.0;
  double tripletBandLogBins = 32.0;
  int timeRatioLevels = 12;

  // Stop list: a lookup skips a hash filed more than stopListFactor times as often as the
  // catalog's mean hash (and more than stopListFloor times). Musical intervals make some hashes
  // tens of times commoner than the mean; they cost the most lookup work and say the least
  // about which track is heard. At 8 a pair query's hits fall by about a quarter and noisy
  // queries match as often as with every hash; at 4 they halve, but noisy queries lose matches.
  // 0 keeps every hash.
  double stopListFactor = 8.0;
  int stopListFloor = 32;
  // Memory bound of plain pairs: the lookups of one query landmark keep at most this many
  // postings, the rarest hashes first (a commoner hash says less about which track is heard).
  // The probes of a landmark across the speed range find a few thousand postings in 100 hours
  // and tens of thousands in 1,000, and a window holds the hits of thousands of landmarks; so a
  // window's hits, and an evaluation's memory, stay in proportion to this bar rather than to the
  // catalog. Catalogs of a few tens of hours never reach it. 0 keeps every posting.
  int maxPostingsPerLandmark = 8192;

  // Guided pairs: the index holds pairs and triplets alike (landmarkPeaks aside). A query looks
  // up its triplets, whose cost does not grow with the speed range; the strongest triplet
  // alignments of the last guideSeconds (at most guideCandidates tracks, each with at least
  // guideMinVotes votes) name a frequency offset and a speed each, and the query's pairs are
  // probed only there, within guideLogBins of that offset, keeping the hits of that track alone.
  // The pairs' hits then decide, as they outlast noise better; the hits a window holds are
  // bounded by the candidates, not by the catalog.
  bool guidedPairs = kGuidedPairsByDefault;
  int guideCandidates = 6;
  int guideMinVotes = 2;
  double guideSeconds = 6.0;
  double guideLogBins = 3.0;
  // A new target is caught up on the pairs of this much audio before it. In noise and rooms the
  // true track often becomes a target only after seconds of its audio, and the evidence those
  // seconds hold counts towards its match; most new targets are chance alignments, but a
  // catch-up costs lookups in that one track only.
  double guideCatchUpSeconds = 6.0;
  // Cost bound of the coarse estimate: the triplet lookups of one query landmark keep at most
  // this many postings, the rarest hashes first (0: every posting). Catalogs of up to about 100
  // hours seldom reach it; at 1,000 hours a landmark's triplets find several thousand, and the
  // triplet hits a window holds, which the estimate reads and keeps in memory, stay in
  // proportion to this bar rather than to the catalog.
  int guideTripletPostingsPerLandmark = 1024;
  // A second source of targets, for noise and rooms (pair_vote_targets.h): per second of audio
  // at most pairVoteLookupsPerSecond query pairs (pairVotePairsPerAnchor an anchor) are looked up
  // across the whole catalog at the nominal speed, decoding about pairVotePostingsPerSecond
  // postings and skipping hashes filed more than pairVoteStopFactor times as often as the mean;
  // their postings vote for (track, reference start) cells over the last guideSeconds, at most
  // pairVoteMaxVotes votes held. The strongest pairVoteTargets cells with at least
  // pairVoteMinVotes votes (over a cell and its stronger neighbour) become targets of tracks the
  // triplets do not name. 0 lookups: no vote.
  int pairVoteLookupsPerSecond = 128;
  int pairVotePairsPerAnchor = 4;
  double pairVotePostingsPerSecond = 16384;
  double pairVoteStopFactor = 2.0;
  int pairVoteMaxVotes = 131072;
  int pairVoteTargets = 2;
  int pairVoteMinVotes = 4;

  // Speed range the lookups cover: query speed / reference speed within 1 +- maxSpeedChange
  // (for triplets: speed and tempo changes alike).
  double maxSpeedChange = 0.09;
  // Slack of a hit's time difference after the speed correction, in frames.
  double pairTimeToleranceFrames = 0.75;

  // Voting: hits vote for (track, reference start) cells of voteTimeFrames frames and
  // voteLogBins frequency-offset bins; the best cells are refined by a line fit.
  double voteTimeFrames = 4.0;
  double voteLogBins = 3.0;
  double inlierTimeFrames = 2.5;
  double inlierLogBins = 4.0;
  // Once the inliers span tempoCheckSeconds, the fitted tempo and the pitch offset must agree
  // within maxTempoPitchMismatch (as a speed ratio).
  double tempoCheckSeconds = 3.0;
  double maxTempoPitchMismatch = 0.01;

  // Reporting: a window evaluation every evaluationSeconds of audio over the last windowSeconds;
  // a match when the fit has at least minEvidence evidence and its confidence reaches
  // minConfidence; a non-match after noMatchSeconds of audio without a match.
  double evaluationSeconds = 1.0;
  double windowSeconds = 12.0;
  // Evidence: inliers counted once per evidenceFrames of query time.
  double evidenceFrames = 2.0;
  int minEvidence = 8;
  float minConfidence = 0.5f;
  // Confidence = 1 / (1 + exp(-slope * (score - midpoint))), where score = (evidence - runnerUp)
  // / sqrt(runnerUp + nullFloor). The midpoint was set on real music so that unknown tracks
  // rarely reach it.
  double confidenceMidpoint = 3.0;
  double confidenceSlope = 2.5;
  double confidenceNullFloor = 4.0;
  double noMatchSeconds = 3.0;
  // A match holds only while its track has aligned hits within the last holdSeconds of analysed
  // audio.
  double holdSeconds = 3.0;
  // While no track has been reported for holdSeconds the window is evaluated every
  // searchEvaluationSeconds, so that a track that starts is reported as soon as its evidence
  // suffices; match lines still come at most once every evaluationSeconds.
  double searchEvaluationSeconds = 0.5;
  // The analysis hears audio about 0.3-0.5 s late (a peak tile, then the pair targets), so right
  // after a change of track all its hits are still the old track's. Before a track that is being
  // reported is reported again, the newest newestCheckFrames spectrum frames must still hold it:
  // their provisional peaks (the strongest newestCheckPeaksPerBand local maxima of each band)
  // are paired and looked up at its alignment, and the support found is weighed against what the
  // same check found at its earlier lines, scaled by the pairs there are to tell. When a track
  // still playing would give so little support with odds below newestCheckOdds, the line is
  // held back and the window is looked at again searchEvaluationSeconds later. Where the newest
  // frames hold no support at all, the odds also count the analysis' own silence: no aligned
  // evidence since the alignment's newest inlier, at the rate its evidence came so far; such
  // odds below newestCheckDoubtOdds hold a line back once. After a line held back, the next look
  // weighs both stretches together. A track still aligned holdSeconds after its line was first
  // held back is reported again. 0 frames turns the check off.
  int newestCheckFrames = 24;
  int newestCheckPeaksPerBand = 10;
  double newestCheckOdds = 0.02;
  double newestCheckDoubtOdds = 0.05;
  // A track has stopped when its aligned evidence breaks off for longer than it would by chance:
  // when the audio analysed since its newest evidence (at least minStopGapSeconds) should have
  // brought stopGapEvidence more at the rate its evidence came so far, and that audio is silent,
  // holds stopRivalMoments evidence moments of another alignment, or should have brought
  // stopSureEvidence (so long a gap is no quiet stretch of a track still playing). The newest
  // stopStrayMoments evidence moments do not count as its newest: chance lines up a few hits
  // with a long alignment after its audio has stopped.
  double stopGapEvidence = 2.0;
  double stopSureEvidence = 6.0;
  int stopStrayMoments = 2;
  int stopRivalMoments = 2;
  double minStopGapSeconds = 0.25;
  // A track that began after the best one takes over when, over its own stretch of the query, it
  // has more than takeOverRatio times the evidence the best one has there.
  double takeOverRatio = 2.0;
  // The stretch of the query an alignment explains is its densest run of evidence moments, where
  // each empty moment costs stretchGapCost of a moment.
  double stretchGapCost = 0.1;

  // Chance model: the expected number of alignments anywhere in the catalog that chance alone
  // fills with the best alignment's evidence must stay below falseMatchOdds. chanceCellShare is
  // the share of one fit-tolerance cell that a chance alignment effectively claims (above 1: the
  // search's freedom makes chance alignments likelier than in one fixed cell).
  double falseMatchOdds = 1e-3;
  double chanceCellShare = 3.0;
  // A query whose best chance alignment (the best other recording) stays below what
  // chanceCellShare predicts scatters its chance hits more evenly (noise rather than music): its
  // share is read off that alignment, down to minChanceCellShare.
  double minChanceCellShare = 2.0;
  // Two tracks hold the same recording (for this audio) when their alignments agree in frequency
  // offset and speed and share at least this fraction of their evidence moments.
  double sameRecordingShare = 0.5;

  // A query anchor's target zone: for triplets, the reference zone as the slowest query in range
  // hears it.
  double queryZoneFrames() const {
    return landmarkPeaks == 3 ? maxPairFrames * (1 + maxSpeedChange) : double(maxPairFrames);
  }
  // Spectrum frames per second (derived).
  double framesPerSecond() const { return double(sampleRate) / hopSize; }
};

}  // namespace kavlo::recognition
