// The recogniser's single-threaded core: audio in, reports out, on audio time. It chains the
// analysis steps (mono conversion, spectrum, peaks, landmarks), keeps the hits of the last
// windowSeconds, evaluates the window every evaluationSeconds of audio and decides what to
// report: a match at each evaluation whose alignment passes the threshold (while no track has
// been reported for holdSeconds the window is evaluated more often, every
// searchEvaluationSeconds), a non-match once
// noMatchSeconds of audio have passed without any report. The threshold comes from the chance
// model for the catalog's size (null_model.h); a match lists every catalog track that holds the
// recording heard, lowest track first. Without an index (no usable catalog)
// it reports only non-matches, each carrying the catalog error.
//
// The session runs it on its worker thread; tests drive it directly with generated audio.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recognition/dsp/mono_converter.h"
#include "recognition/dsp/short_time_fourier.h"
#include "recognition/fingerprint/fingerprint_config.h"
#include "recognition/fingerprint/guided_pairs.h"
#include "recognition/fingerprint/landmarks.h"
#include "recognition/fingerprint/matcher.h"
#include "recognition/fingerprint/newest_audio_check.h"
#include "recognition/fingerprint/null_model.h"
#include "recognition/fingerprint/peak_picker.h"
#include "recognition/fingerprint/posting.h"
#include "recognition/platform/streaming_session.h"

namespace kavlo::recognition {

// What one evaluation decided.
struct Report {
  double audioSeconds = 0;                  // audio time of the evaluation
  std::optional<Match> match;               // set for a match
  std::optional<std::string> noMatchError;  // for a non-match: the error, if any
};

class StreamRecognizer {
 public:
  using ReportSink = std::function<void(const Report&)>;

  // index may be null; catalogError then explains why (it becomes every non-match's error).
  StreamRecognizer(const FingerprintConfig& config, std::shared_ptr<const PostingLookup> index,
                   std::string catalogError);

  // Feeds interleaved audio; reports go to sink as their audio time is reached.
  void process(const float* interleaved, size_t frameCount, uint32_t channelCount,
               double sampleRate, const ReportSink& sink);
  // End of the audio: analyses what the pipeline still holds and evaluates once more when audio
  // arrived since the last evaluation; reports a non-match if nothing was ever reported.
  void finish(const ReportSink& sink);

  double audioSeconds() const { return sampleRate_ > 0 ? double(inputFrames_) / sampleRate_ : 0; }
  int64_t evaluations() const { return evaluations_; }
  size_t hitsInWindow() const { return hits_.size(); }
  // The best alignment of the latest evaluation, reported or not (for diagnostics and tuning).
  const Alignment& lastAlignment() const { return lastAlignment_; }

 private:
  void analyse(const float* interleaved, size_t frameCount, uint32_t channelCount);
  void analyseMono(size_t from);
  // last: the end of the peaks, which completes the anchors still waiting for targets.
  void addPeaks(size_t from, bool last = false);
  void evaluate(double atSeconds, const ReportSink& sink);
  double searchStepSeconds() const;
  // Whether the newest audio still holds the alignment's track (see
  // FingerprintConfig::newestCheckFrames); a track not reported just before passes, and sets
  // what its later lines are measured against. previous: what the newest frames held at the
  // evaluation just before, when that one held this track's line back.
  bool newestAudioHolds(const Alignment& alignment, double originFrame,
                        const std::optional<NewestSupport>& previous);
  std::optional<Match> matchOf(const Alignment& alignment, double windowStartSeconds,
                               double atSeconds) const;

  FingerprintConfig config_;
  std::shared_ptr<const PostingLookup> index_;
  std::optional<HitCollector> hitCollector_;
  std::optional<GuidedPairCollector> guidedCollector_;  // with FingerprintConfig::guidedPairs
  std::optional<NewestAudioCheck> newestCheck_;
  std::string catalogError_;
  std::optional<NullModel> nullModel_;  // absent when the catalog does not know its length
  MonoConverter converter_;
  Spectrogram spectrogram_;
  PeakPicker peakPicker_;
  LandmarkBuilder landmarkBuilder_;
  std::vector<float> mono_;
  PeakList peaks_;
  std::vector<Landmark> landmarks_;
  std::deque<Hit> hits_;
  std::vector<Hit> windowHits_;
  AlignmentScratch alignmentScratch_;
  Alignment lastAlignment_;
  double sampleRate_ = 0;
  int64_t inputFrames_ = 0;
  int64_t nextEvaluationFrame_ = 0;
  double lastEvaluationSeconds_ = 0;
  double lastReportSeconds_ = 0;
  double lastMatchSeconds_ = -1e300;
  double newestAnchorFrame_ = -1e300;  // hits are complete up to this query frame
  // The track the newest audio check measures against, and its support at that track's lines
  // (decaying sums).
  std::optional<uint32_t> checkedTrack_;
  double checkedMoments_ = 0;
  double checkedPairs_ = 0;
  bool heldBack_ = false;                     // the latest evaluation held a line back
  bool holding_ = false;                      // a line has been held back since the latest line
  double heldSinceSeconds_ = 0;               // the first evaluation that held it back
  std::optional<NewestSupport> heldSupport_;  // what the newest frames held at the latest one
  bool reportedAnything_ = false;
  bool lastEvaluationMatched_ = false;
  bool finished_ = false;
  int64_t evaluations_ = 0;
};

}  // namespace kavlo::recognition
