#include "recognition/fingerprint/stream_recognizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kavlo::recognition {
namespace {

std::optional<std::string> presentText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The chance that a count with mean `mean` comes out at most `count`.
double poissonAtMost(int count, double mean) {
  double term = std::exp(-mean);
  double sum = term;
  for (int k = 1; k <= count; ++k) {
    term *= mean / k;
    sum += term;
  }
  return sum;
}

// The chance that a track still playing brought no aligned evidence from the alignment's newest
// inlier up to newestFrame, at the rate its evidence came over its span.
double evidenceGapOdds(const Alignment& a, double newestFrame, const FingerprintConfig& config) {
  const double rate = double(a.evidence) / std::max(a.spanFrames, config.framesPerSecond());
  return std::exp(-rate * std::max(0.0, newestFrame - a.lastInlierFrame));
}

// Two independent odds taken together: the chance that two uniform odds multiply to at most
// the product of these.
double combinedOdds(double a, double b) {
  const double q = a * b;
  return q > 0 ? q * (1 - std::log(q)) : 0;
}

}  // namespace

StreamRecognizer::StreamRecognizer(const FingerprintConfig& config,
                                   std::shared_ptr<const PostingLookup> index,
                                   std::string catalogError)
    : config_(config),
      index_(std::move(index)),
      catalogError_(std::move(catalogError)),
      converter_(config.sampleRate),
      spectrogram_(config),
      peakPicker_(config, config.queryPeaksPerBand),
      landmarkBuilder_(LandmarkBuilder::forQuery(config)) {
  if (index_) {
    if (config_.guidedPairs) {
      guidedCollector_.emplace(*index_, config_);
    } else {
      hitCollector_.emplace(*index_, config_);
    }
    if (config_.newestCheckFrames > 0) newestCheck_.emplace(*index_, config_);
    const CatalogStatistics statistics = statisticsOf(index_->totals());
    if (statistics.trackCount > 0 && statistics.totalSeconds > 0) {
      nullModel_.emplace(config_, statistics);
    }
  }
}

void StreamRecognizer::process(const float* interleaved, size_t frameCount, uint32_t channelCount,
                               double sampleRate, const ReportSink& sink) {
  if (finished_ || channelCount == 0 || !(sampleRate > 0)) return;
  if (sampleRate_ == 0) {
    sampleRate_ = sampleRate;
    nextEvaluationFrame_ = std::max<int64_t>(1, std::llround(searchStepSeconds() * sampleRate));
  }
  size_t done = 0;
  while (done < frameCount) {
    const size_t chunk =
        std::min<size_t>(frameCount - done, size_t(nextEvaluationFrame_ - inputFrames_));
    analyse(interleaved + done * channelCount, chunk, channelCount);
    inputFrames_ += int64_t(chunk);
    done += chunk;
    if (inputFrames_ == nextEvaluationFrame_) {
      evaluate(audioSeconds(), sink);
      // While a track is reported the next line is due a full evaluation period later; while
      // searching, the window may be looked at more often, once no track has been reported for
      // holdSeconds (so that no evaluation falls just after a change of track, before the
      // analysis has heard that the old one stopped).
      // A line held back because the newest audio no longer holds its track is looked at again
      // as soon as a search would.
      const bool searching =
          !lastEvaluationMatched_ &&
          (heldBack_ || audioSeconds() - lastMatchSeconds_ >= config_.holdSeconds - 1e-9);
      const double step = searching ? searchStepSeconds() : config_.evaluationSeconds;
      nextEvaluationFrame_ += std::max<int64_t>(1, std::llround(step * sampleRate_));
    }
  }
}

double StreamRecognizer::searchStepSeconds() const {
  return std::min(config_.evaluationSeconds, std::max(1e-3, config_.searchEvaluationSeconds));
}

void StreamRecognizer::finish(const ReportSink& sink) {
  if (finished_) return;
  finished_ = true;
  if (sampleRate_ > 0) {
    const size_t before = mono_.size();
    // No silence is appended: a cut to digital silence is a broadband edge that would align
    // with any track's start.
    converter_.flush(mono_);
    analyseMono(before);
    const size_t firstPeak = peaks_.size();
    peakPicker_.flush(peaks_);
    addPeaks(firstPeak, true);
    // The last evaluation already stands when it matched at this very audio time.
    if (audioSeconds() > lastEvaluationSeconds_ + 1e-9 || !lastEvaluationMatched_) {
      evaluate(audioSeconds(), sink);
    }
  }
  if (!reportedAnything_) {
    Report report;
    report.audioSeconds = audioSeconds();
    if (!index_) report.noMatchError = catalogError_;
    sink(report);
    reportedAnything_ = true;
  }
}

void StreamRecognizer::analyse(const float* interleaved, size_t frameCount, uint32_t channelCount) {
  if (frameCount == 0) return;
  mono_.clear();
  if (!converter_.convert(interleaved, frameCount, channelCount, sampleRate_, mono_)) return;
  analyseMono(0);
}

void StreamRecognizer::analyseMono(size_t from) {
  const size_t firstPeak = peaks_.size();
  spectrogram_.push(mono_.data() + from, mono_.size() - from, [this](const float* db, int bins) {
    peakPicker_.addFrame(db, bins, peaks_);
    if (newestCheck_) newestCheck_->addFrame(db, bins);
  });
  addPeaks(firstPeak);
  mono_.clear();
}

void StreamRecognizer::addPeaks(size_t from, bool last) {
  if (guidedCollector_) {
    std::vector<Hit> fresh;
    guidedCollector_->addPeaks(std::span<const Peak>(peaks_).subspan(from), last, fresh);
    peaks_.clear();
    newestAnchorFrame_ = std::max(newestAnchorFrame_, guidedCollector_->newestAnchorFrame());
    hits_.insert(hits_.end(), fresh.begin(), fresh.end());
    return;
  }
  landmarks_.clear();
  for (size_t i = from; i < peaks_.size(); ++i) landmarkBuilder_.addPeak(peaks_[i], landmarks_);
  if (last) landmarkBuilder_.flush(landmarks_);
  peaks_.clear();
  if (!index_) return;
  std::vector<Hit> fresh;
  for (const Landmark& landmark : landmarks_) {
    hitCollector_->collect(landmark, fresh);
    newestAnchorFrame_ = std::max<double>(newestAnchorFrame_, landmark.anchorFrame);
  }
  hits_.insert(hits_.end(), fresh.begin(), fresh.end());
}

void StreamRecognizer::evaluate(double atSeconds, const ReportSink& sink) {
  ++evaluations_;
  lastEvaluationSeconds_ = atSeconds;
  lastEvaluationMatched_ = false;
  heldBack_ = false;
  const std::optional<NewestSupport> held = std::exchange(heldSupport_, std::nullopt);
  const double fps = config_.framesPerSecond();
  const double windowStartSeconds = std::max(0.0, atSeconds - config_.windowSeconds);
  const double origin = windowStartSeconds * fps;
  // Hits arrive roughly in query order (an anchor's pairs trail it by at most a pair length).
  while (!hits_.empty() && hits_.front().queryFrame < origin - config_.maxPairFrames) {
    hits_.pop_front();
  }
  Report report;
  report.audioSeconds = atSeconds;
  if (guidedCollector_) {
    // The targets as of now: a track that began since the last estimate competes at once.
    std::vector<Hit> fresh;
    guidedCollector_->settle(fresh);
    hits_.insert(hits_.end(), fresh.begin(), fresh.end());
  }
  if (index_) {
    windowHits_.clear();
    for (const Hit& hit : hits_) {
      if (hit.queryFrame >= origin) windowHits_.push_back(hit);
    }
    const double analysedFrames = double(spectrogram_.framesEmitted());
    const double recentFrom = analysedFrames - config_.holdSeconds * fps;
    AlignmentContext context;
    context.recentFromFrame = recentFrom;
    // Hits are complete up to the newest landmark anchor; in silence no landmark comes, and the
    // analysed audio less the pipeline's latency (a peak tile, the peak radius, a pair's reach)
    // bounds it.
    const double latencyFrames =
        double(config_.tileFrames + config_.peakTimeRadius + config_.maxPairFrames);
    context.newestFrame = std::max(newestAnchorFrame_, analysedFrames - latencyFrames);
    context.newestAnchorFrame = newestAnchorFrame_;
    context.nullModel = nullModel_ ? &*nullModel_ : nullptr;
    const Alignment alignment = alignHits(windowHits_, origin, config_, alignmentScratch_, context);
    lastAlignment_ = alignment;
    if (alignment.found) report.match = matchOf(alignment, windowStartSeconds, atSeconds);
    if (report.match && !newestAudioHolds(alignment, origin, held)) {
      report.match.reset();
      if (!holding_) heldSinceSeconds_ = atSeconds;
      heldBack_ = true;
      holding_ = true;
    }
    if (report.match) {
      lastEvaluationMatched_ = true;
      holding_ = false;
      lastReportSeconds_ = atSeconds;
      lastMatchSeconds_ = atSeconds;
      reportedAnything_ = true;
      sink(report);
      return;
    }
  } else {
    report.noMatchError = catalogError_;
  }
  if (atSeconds - lastReportSeconds_ >= config_.noMatchSeconds - 1e-9) {
    lastReportSeconds_ = atSeconds;
    reportedAnything_ = true;
    sink(report);
  }
}

bool StreamRecognizer::newestAudioHolds(const Alignment& alignment, double originFrame,
                                        const std::optional<NewestSupport>& previous) {
  if (!newestCheck_ || !newestCheck_->usable()) return true;
  const NewestSupport support = newestCheck_->supportOf(alignment.items, originFrame);
  // A track first reported, or one that the matcher still aligns holdSeconds after its line was
  // first held back (its alignment then rests on audio heard since: it goes on playing, and what
  // its earlier lines found no longer tells what to expect), passes and sets the measure anew.
  if (checkedTrack_ != alignment.track ||
      (holding_ && audioSeconds() - heldSinceSeconds_ >= config_.holdSeconds - 1e-9)) {
    checkedTrack_ = alignment.track;
    checkedMoments_ = support.moments;
    checkedPairs_ = support.pairs;
    return true;
  }
  // After a line held back, both stretches are weighed together.
  NewestSupport total = support;
  if (previous) {
    total.pairs += previous->pairs;
    total.moments += previous->moments;
  }
  // Newest frames without a single pair (silence) tell nothing.
  if (checkedPairs_ > 0 && total.pairs > 0) {
    const double expected = double(total.pairs) * checkedMoments_ / checkedPairs_;
    double odds = poissonAtMost(total.moments, expected);
    if (total.moments == 0) {
      odds = combinedOdds(odds, evidenceGapOdds(alignment, newestAnchorFrame_, config_));
    }
    if (odds < config_.newestCheckOdds ||
        (!previous && total.moments == 0 && odds < config_.newestCheckDoubtOdds)) {
      heldSupport_ = support;
      return false;
    }
  }
  // Older lines count less: the track's support follows its loudness and the room.
  constexpr double kKeep = 0.7;
  checkedMoments_ = kKeep * checkedMoments_ + total.moments;
  checkedPairs_ = kKeep * checkedPairs_ + total.pairs;
  return true;
}

// Every item whose track is still in the catalog (one that left since the index was opened is
// left out); nothing when none is.
std::optional<Match> StreamRecognizer::matchOf(const Alignment& a, double windowStartSeconds,
                                               double atSeconds) const {
  const double fps = config_.framesPerSecond();
  Match match;
  for (const AlignedItem& aligned : a.items) {
    const std::optional<TrackMetadata> metadata = index_->trackMetadata(aligned.track);
    if (!metadata) continue;
    const TrackMetadata& m = *metadata;
    MatchedMediaItem item;
    item.title = presentText(m.title);
    item.subtitle = presentText(m.subtitle);
    item.artist = presentText(m.artist);
    item.appleMusicID = presentText(m.appleMusicID);
    item.shazamID = presentText(m.shazamID);
    item.webURL = presentText(m.webURL);
    item.genres = m.genres;
    item.matchOffset = aligned.referenceStartFrame / fps;
    item.predictedCurrentMatchOffset =
        (aligned.referenceStartFrame + aligned.speed * (atSeconds - windowStartSeconds) * fps) /
        fps;
    item.frequencySkew = float(std::exp2(aligned.logOffset / config_.binsPerOctave) - 1.0);
    item.confidence = a.confidence;
    match.mediaItems.push_back(std::move(item));
  }
  if (match.mediaItems.empty()) return std::nullopt;
  return match;
}

}  // namespace kavlo::recognition
