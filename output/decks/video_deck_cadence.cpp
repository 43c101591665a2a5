// The deck's frame-cadence measurement: sampling at each display refresh, phase changes and the
// "cadence" reports. The pure steps live in cadence_stats.cpp.
#include <cmath>

#include "output/decks/video_deck.h"

namespace kavlo::output {

bool VideoDeck::hasVerifiedCfrContract() const {
  return verifiedCfrContract_;
}

void VideoDeck::recordVideoOutputDelta(double delta, double rate) {
  kavlo::output::recordVideoOutputDelta(cadence_, delta, rate);
}

void VideoDeck::sampleFrame(double hostTime) {
  // Written as !(rate > 0) so that a NaN rate counts as stopped too. Clearing the tracking keeps
  // the pause from being measured as one long step when playback resumes.
  if (!(player_->rate() > 0) || !currentSpec_) {
    cadence_.clearTracking();
    return;
  }
  const double playerTime = player_->currentTime();
  cadence_.mediaTimeAdvance += mediaAdvanceStep(cadence_.lastSampledPlayerTime, playerTime,
                                                cadence_.lastSampledWallTime, hostTime);
  cadence_.lastSampledPlayerTime = playerTime;
  cadence_.lastSampledWallTime = hostTime;
  cadence_.displayCallbackCount += 1;

  if (!videoOutput_) return;
  const double itemTime = videoOutput_->itemTimeForHostTime(hostTime);
  if (!videoOutput_->hasNewFrameForItemTime(itemTime)) return;
  ProbedFrame probed = videoOutput_->copyFrameForItemTime(itemTime);
  if (!probed.frame) return;
  // Only the arrival of a picture and its display time matter here, so the picture is let go at
  // once.
  probed.frame.reset();
  cadence_.decodedFrameAvailabilityCount += 1;

  const double pts = probed.displayTime;
  // Frame intervals are tracked only for a clip with a verified constant rate. Otherwise the last
  // display time is dropped, so no later interval is measured from a stale one.
  if (!std::isfinite(pts) || !currentSpec_ || !hasVerifiedCfrContract()) {
    cadence_.lastVideoOutputDisplayTime = kInvalidTime;
    return;
  }
  trackPresentationTime(cadence_, pts, *currentSpec_);
}

void VideoDeck::setCadencePhase(const std::string& phase) {
  if (phase == cadence_.cadencePhase) return;
  const double now = clock_.nowSeconds();
  // The report must come before the new name is stored, because it is built from cadence_, which
  // still holds the old phase and its counts. A minimum of 0 lets a short transition through,
  // though a window of zero length is still skipped.
  if (cadence_.cadencePhase == "transition") emitStats(now, true, 0);
  cadence_.cadencePhase = phase;
  cadence_.clearWindowCounts();
  cadence_.clearTracking();
  cadence_.stallCount = 0;
  cadence_.statsStartedAt = now;
}

void VideoDeck::emitStats(double now, bool phaseComplete, double minimumElapsedSeconds) {
  const double elapsed = now - cadence_.statsStartedAt;
  // A refused report returns before anything is reset, so the window keeps growing until a later
  // call accepts it.
  if (!std::isfinite(elapsed) || !(elapsed > 0) || !(elapsed >= minimumElapsedSeconds)) return;
  if (!phaseComplete && cadence_.displayCallbackCount < 1) return;

  CadenceReportInputs inputs;
  inputs.layer = key_;
  inputs.phaseComplete = phaseComplete;
  inputs.currentTime = player_->currentTime();
  inputs.playing = player_->rate() > 0;
  inputs.elapsedSeconds = elapsed;

  if (std::shared_ptr<PlayerItem> item = player_->currentItem()) {
    std::vector<AccessLogEvent> log = item->accessLogEvents();
    if (!log.empty() && log.back().numberOfDroppedVideoFrames >= 0) {
      // The log's count is a running total, so the report takes the difference: 12 after 9 gives
      // 3. A total that went down, say to 2, gives 0 and becomes the new baseline.
      const int64_t count = log.back().numberOfDroppedVideoFrames;
      inputs.droppedFrames =
          std::max<int64_t>(0, count - cadence_.lastNetworkAccessLogDroppedFrameCount);
      inputs.droppedFramesMeasured = true;
      cadence_.lastNetworkAccessLogDroppedFrameCount = count;
    }
  }
  inputs.stalls = cadence_.stallCount;
  cadence_.stallCount = 0;
  inputs.verifiedContract = hasVerifiedCfrContract();
  inputs.frameProbeEnabled = decodedFrameProbeEnabled_;
  inputs.clip = currentSpec_ ? &*currentSpec_ : nullptr;

  events_.emit(cadenceEvent(cadence_, inputs));

  // Cleared only after the event has been built from these counts. Tracking is left alone, so
  // sampling carries on across the window boundary.
  cadence_.clearWindowCounts();
  cadence_.statsStartedAt = now;
}

}  // namespace kavlo::output
