// Every tunable of the landmark fingerprinter in one record: analysis rate and spectrum, peak
// quotas, landmark pairing, lookup tolerances, voting and the reporting cadence. The catalog and
// the session must use the same analysis fields (sample rate, hop, frequency axis); the catalog
// stores them and a session refuses a catalog built with different ones.
#pragma once

#include <cstdint>

namespace kavlo::recognition {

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

  // Landmark triplets: each anchor takes the first fanOut later peaks within
  // [minPairFrames, maxPairFrames] frames and +-maxPairLogBins log bins as its targets, and
  // forms triplets with two of them. A reference anchor files at most referenceTriplets of them
  // (the nearest targets first), which sets the postings a second of catalog audio costs; a query
  // anchor forms every pair of its queryFanOut targets, in a zone widened by the speed range.
  int minPairFrames = 1;
  int maxPairFrames = 31;
  int maxPairLogBins = 80;
  int referenceFanOut = 3;
  int referenceTriplets = 2;
  // A hash that recurs more than this often within one track (a held chord, a drone) says little
  // about where in the track it is; such landmarks are left out of the index.
  int maxHashRepeatsPerTrack = 8;
  int queryFanOut = 7;
  // Triplets are made from the strongest of the picked peaks only: this many per tile and band
  // (0: every picked peak).
  int referenceLandmarkPeaksPerBand = 0;
  int queryLandmarkPeaksPerBand = 0;
  // Hash quantisation: frequency difference step (log bins), anchor band width (log bins; at
  // least twice the speed range's shift, so a query reaches at most two bands) and the levels of
  // the near/far time ratio.
  double pairLogBinStep = 2.0;
  double anchorBucketLogBins = 32.0;
  int timeRatioLevels = 12;

  // Speed range the lookups cover: query speed / reference speed within 1 +- maxSpeedChange,
  // for speed (time and pitch) and tempo (time alone) changes alike.
  double maxSpeedChange = 0.09;
  // Slack of a hit's far time difference after the speed correction, in frames.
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
  double confidenceMidpoint = 2.5;
  double confidenceSlope = 2.5;
  double confidenceNullFloor = 4.0;
  double noMatchSeconds = 3.0;
  // A match holds only while its track has aligned hits within the last holdSeconds of analysed
  // audio.
  double holdSeconds = 3.0;

  // A query anchor's target zone: the reference zone as the slowest query in range hears it.
  double queryZoneFrames() const { return maxPairFrames * (1 + maxSpeedChange); }
  // Spectrum frames per second (derived).
  double framesPerSecond() const { return double(sampleRate) / hopSize; }
};

}  // namespace kavlo::recognition
