// A deck's frame-cadence statistics: what it counts between two reports (its statistics window),
// the pure steps of the measurement, and the "cadence" event built from a window.
//
// The deck (video_deck.h) owns one CadenceState and drives it: sampleFrame at every display
// refresh, a report from the statistics timer every 3 s and at the end of a transition. Every
// function here works on plain numbers, so the whole measurement runs on plain timestamps in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "output/decks/layer_spec.h"
#include "output/platform/playback_types.h"

namespace kavlo::output {

// A sample adds at most this many seconds of media time per second of host time.
inline constexpr double kMediaAdvanceCap = 1.25;
// The statistics timer's minimum window; a phase change reports with no minimum.
inline constexpr double kPeriodicMinimumWindowSeconds = 2.8;
// Highest frame rate a constant-frame-rate declaration may carry.
inline constexpr double kContractMaximumFrameRate = 60;
// Length of a declared SHA-256 digest in hexadecimal characters.
inline constexpr size_t kContractDigestLength = 64;

struct CadenceState {
  std::string cadencePhase = "unknown";
  int64_t displayCallbackCount = 0;
  int64_t decodedFrameAvailabilityCount = 0;
  int64_t lastNetworkAccessLogDroppedFrameCount = 0;
  double lastSampledPlayerTime = kInvalidTime;
  double lastSampledWallTime = kInvalidTime;
  double lastVideoOutputDisplayTime = kInvalidTime;
  double mediaTimeAdvance = 0;
  bool loopBoundaryPending = false;
  int64_t stallCount = 0;
  int64_t videoOutputFrameIntervalCount = 0;
  int64_t videoOutputCfrFramesSkipped = 0;
  double statsStartedAt = kInvalidTime;

  // Forgets the previous sample and the last frame time (measurement restarts from the next one).
  void clearTracking();
  // Zeroes the window's counts: display callbacks, decoded frames, media advance, intervals and
  // skipped frames.
  void clearWindowCounts();
};

// Whether the layer declares a constant frame rate that the presentation-time gaps can be measured
// against: mode "cfr", a rate above 0 and at most 60, and a 64-character digest of lowercase
// hexadecimal letters and Unicode-numeric characters.
bool hasVerifiedCfrContract(const std::optional<LayerSpec>& clip);

// Adds one presentation-time interval of delta seconds at rate frames per second: the interval
// spans round(delta * rate) frame periods (halves away from zero); fewer than one is no interval,
// otherwise one interval is counted and every period beyond the first is a skipped frame.
void recordVideoOutputDelta(CadenceState& state, double delta, double rate);

// Media advance of one playing sample: the player went from lastPlayerTime to playerTime while
// the host clock went from lastWallTime to wallTime. 0 unless all are finite and neither clock
// went backwards; otherwise the smaller of the two steps, the host step scaled by the cap.
double mediaAdvanceStep(double lastPlayerTime, double playerTime, double lastWallTime,
                        double wallTime);

// The presentation-time step of one acquired frame at pts against the state's last frame time;
// records an interval (a loop wrap across [startSeconds, endSeconds) when one is pending) and
// moves the last frame time on. The caller has checked the contract and that pts is finite.
void trackPresentationTime(CadenceState& state, double pts, const LayerSpec& clip);

// x rounded to thousandths, halves away from zero.
double roundToThousandths(double x);

// What a report reads besides the state.
struct CadenceReportInputs {
  std::string layer;  // the deck's key
  bool phaseComplete = false;
  bool playing = false;               // the player's rate is above 0
  double currentTime = kInvalidTime;  // the player's current time
  double elapsedSeconds = 0;          // finite, above 0
  int64_t droppedFrames = -1;         // -1 when not measured
  bool droppedFramesMeasured = false;
  int64_t stalls = 0;
  bool frameProbeEnabled = false;
  bool verifiedContract = false;
  const LayerSpec* clip = nullptr;  // null without a clip
};

// The 29-member "cadence" event for the state's window.
nlohmann::json cadenceEvent(const CadenceState& state, const CadenceReportInputs& inputs);

}  // namespace kavlo::output
