/*
 * Holds the arithmetic behind a deck's cadence report. Presentation times go through
 * trackPresentationTime, which turns steps between frames into intervals and skipped frames by way
 * of recordVideoOutputDelta. mediaAdvanceStep only returns its step and leaves the state alone.
 * cadenceEvent reads the gathered counts without resetting them, so starting a new window is a
 * separate call to clearWindowCounts.
 */
#include "output/decks/cadence_stats.h"

#include <algorithm>
#include <cmath>

#include "output/decks/unicode_numeric.h"

namespace kavlo::output {
namespace {

// Frame periods beyond this in one interval are not counted individually (a guard against
// converting an absurd timestamp step into an integer).
constexpr double kMaximumPeriodsPerInterval = 1e12;

// Uppercase A to F is refused, so a digest written in capitals does not verify.
bool isDigestCharacter(char32_t c) {
  return (c >= U'a' && c <= U'f') || isUnicodeNumeric(c);
}

}  // namespace

// Leaves the window's counts alone. The pending loop goes too, because it explains a backward step
// from the last frame time, which is forgotten here.
void CadenceState::clearTracking() {
  lastSampledPlayerTime = kInvalidTime;
  lastSampledWallTime = kInvalidTime;
  lastVideoOutputDisplayTime = kInvalidTime;
  loopBoundaryPending = false;
}

// Leaves the last sample and frame times in place, so an interval that spans two windows is
// counted in the later one. The stall count and the window's start time are not touched either.
void CadenceState::clearWindowCounts() {
  displayCallbackCount = 0;
  decodedFrameAvailabilityCount = 0;
  mediaTimeAdvance = 0;
  videoOutputFrameIntervalCount = 0;
  videoOutputCfrFramesSkipped = 0;
}

bool hasVerifiedCfrContract(const std::optional<LayerSpec>& clip) {
  if (!clip) return false;
  if (clip->sourceFrameRateMode != "cfr") return false;
  double rate = clip->sourceFrameRate;
  if (!std::isfinite(rate) || rate <= 0 || rate > kContractMaximumFrameRate) return false;
  // Read on every sampled frame: walks the text in place rather than decoding it into a copy.
  const std::string& digest = clip->proxySha256;
  size_t index = 0;
  size_t length = 0;
  while (index < digest.size()) {
    std::optional<char32_t> c = nextCodePoint(digest, index);
    // Counts characters, not bytes, so a numeric character of several bytes counts once. The walk
    // stops at the 65th character, however long the text is.
    if (!c || !isDigestCharacter(*c) || ++length > kContractDigestLength) return false;
  }
  return length == kContractDigestLength;
}

void recordVideoOutputDelta(CadenceState& state, double delta, double rate) {
  // At 30 frames per second a delta of 0.1 s is 3 periods: one interval and 2 skipped frames. A
  // delta of 0.01 s rounds to 0 and is not counted.
  double periods = std::round(delta * rate);
  // Written as a negated comparison so that NaN is turned away as well.
  if (!(periods > 0)) return;
  periods = std::min(periods, kMaximumPeriodsPerInterval);
  state.videoOutputFrameIntervalCount += 1;
  state.videoOutputCfrFramesSkipped += static_cast<int64_t>(periods) - 1;
}

double mediaAdvanceStep(double lastPlayerTime, double playerTime, double lastWallTime,
                        double wallTime) {
  if (!std::isfinite(playerTime) || !std::isfinite(lastPlayerTime) ||
      !std::isfinite(lastWallTime)) {
    return 0;
  }
  double dm = playerTime - lastPlayerTime;
  double dw = wallTime - lastWallTime;
  if (!(dm >= 0) || !(dw >= 0)) return 0;
  // Limits what a forward jump can add: if the player moves 0.5 s while the host clock moves 0.1
  // s, only 0.125 s is counted.
  return std::min(dm, kMediaAdvanceCap * dw);
}

void trackPresentationTime(CadenceState& state, double pts, const LayerSpec& clip) {
  // The first frame after a restart only sets the reference time; an interval needs two frames.
  if (!std::isfinite(state.lastVideoOutputDisplayTime)) {
    state.lastVideoOutputDisplayTime = pts;
    return;
  }
  double last = state.lastVideoOutputDisplayTime;
  double d = pts - last;
  if (d > 0) {
    recordVideoOutputDelta(state, d, clip.sourceFrameRate);
  } else if (d < 0) {
    // A backward step counts only when a loop is pending; otherwise, as after a seek back, nothing
    // is recorded.
    if (state.loopBoundaryPending) {
      // Adds the part played before the loop point to the part played after it. For a clip from 10
      // to 20 s at 25 frames per second, going from 19.96 to 10.04 gives 0.08 s, which is 2
      // periods and so one skipped frame.
      double wrapped =
          std::max(0.0, pts - clip.startSeconds) + std::max(0.0, clip.endSeconds - last);
      recordVideoOutputDelta(state, wrapped, clip.sourceFrameRate);
    }
    // Cleared only on a backward step, so frames that still arrive from before the loop point
    // leave the flag pending.
    state.loopBoundaryPending = false;
  }
  state.lastVideoOutputDisplayTime = pts;
}

double roundToThousandths(double x) {
  return std::round(x * 1000) / 1000;
}

nlohmann::json cadenceEvent(const CadenceState& state, const CadenceReportInputs& in) {
  const double elapsed = in.elapsedSeconds;
  const bool probe = in.frameProbeEnabled;
  const double callbackFps =
      roundToThousandths(static_cast<double>(state.displayCallbackCount) / elapsed);
  // Without the probe nothing is measured, and -1 keeps that apart from a measured count of 0.
  const int64_t decodedFrames = probe ? state.decodedFrameAvailabilityCount : -1;

  nlohmann::json event = nlohmann::json::object();
  event["event"] = "cadence";
  event["layer"] = in.layer;
  event["decoderPhase"] = state.cadencePhase;
  event["phaseComplete"] = in.phaseComplete;
  event["playing"] = in.playing;
  // JSON has no NaN or infinity, and the library would write null, so an unknown time is sent as
  // 0.
  if (std::isfinite(in.currentTime)) {
    event["currentTime"] = in.currentTime;
  } else {
    event["currentTime"] = 0;
  }
  event["elapsedSeconds"] = roundToThousandths(elapsed);
  event["displayCallbacks"] = state.displayCallbackCount;
  // "frames" and "fps" carry the display callback figures, not decoded frames, as "fpsSemantics"
  // states.
  event["frames"] = state.displayCallbackCount;
  event["displayCallbackFps"] = callbackFps;
  event["fps"] = callbackFps;
  event["fpsSemantics"] = "display-callback-cadence";
  event["measurement"] =
      probe ? "display-link-with-test-video-output-pts-probe" : "display-link-callback-cadence";
  event["frameProbeEnabled"] = probe;
  event["decodedFramesAvailable"] = decodedFrames;
  event["videoOutputFramesAvailable"] = decodedFrames;
  if (probe) {
    event["decodedFrameAvailabilityFps"] =
        roundToThousandths(static_cast<double>(state.decodedFrameAvailabilityCount) / elapsed);
  } else {
    event["decodedFrameAvailabilityFps"] = -1;
  }
  event["mediaTimeAdvanceSeconds"] = roundToThousandths(state.mediaTimeAdvance);
  // Media time gained per second of the window: 2.7 s of media in 3 s gives 0.9.
  event["playbackProgressRatio"] = roundToThousandths(state.mediaTimeAdvance / elapsed);
  event["stalls"] = in.stalls;
  event["networkAccessLogDroppedFrames"] = in.droppedFrames;
  event["networkAccessLogDroppedFramesMeasured"] = in.droppedFramesMeasured;
  event["proxySha256"] = in.clip ? in.clip->proxySha256 : "";
  // Branches rather than a conditional expression, which would turn the fallback into a double and
  // write 0.0 instead of 0.
  if (in.clip) {
    event["sourceFrameRate"] = in.clip->sourceFrameRate;
  } else {
    event["sourceFrameRate"] = 0;
  }
  event["sourceFrameRateMode"] = in.clip ? in.clip->sourceFrameRateMode : "unverified";
  event["videoOutputPtsIntervalsMeasured"] = probe ? state.videoOutputFrameIntervalCount : -1;
  event["videoOutputCfrFramesSkipped"] = probe ? state.videoOutputCfrFramesSkipped : -1;
  if (!probe) {
    event["videoOutputPtsGapSemantics"] = "unavailable";
  } else if (in.verifiedContract) {
    event["videoOutputPtsGapSemantics"] = "cfr-source-pts-acquisition-gaps-at-display-link";
  } else {
    event["videoOutputPtsGapSemantics"] = "unverified-played-proxy-cfr";
  }
  // At least one interval is required, because a skip count of 0 says nothing when no interval was
  // measured.
  event["videoOutputPtsGapMeasurementValid"] =
      probe && in.verifiedContract && state.videoOutputFrameIntervalCount > 0;
  return event;
}

}  // namespace kavlo::output
