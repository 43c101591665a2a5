// NativeOutputController's display-synchronised sampling of both decks and its periodic
// statistics reports.
#include "output/controller/native_output_controller.h"

namespace kavlo::output {
namespace {

constexpr FrameRateRange kPreferredFrameRateRange{30, 60, 60};
constexpr double kFallbackSampleIntervalSeconds = 1.0 / 60.0;
constexpr double kStatsIntervalSeconds = 3.0;
// Kept 0.2 s below the timer interval, so a tick that comes slightly early, say 2.9 s after the
// last report, still meets the minimum passed to emitStats.
constexpr double kStatsMinimumElapsedSeconds = 2.8;

}  // namespace

// Picks one source of sampling ticks: the window's display link, or a 60 Hz timer when there is no
// window. The statistics timer is started in both cases.
void NativeOutputController::startCadenceSampling() {
  if (window_) {
    // The link is owned here and invalidated before the controller goes, so it calls us directly.
    displayLink_ =
        window_->window().createDisplayLink([this] { sampleDisplayFrame(*displayLink_); });
    displayLink_->setPreferredFrameRateRange(kPreferredFrameRateRange);
  } else {
    // The timer callback holds the controller only weakly, so a tick that arrives after the
    // controller is gone does nothing.
    fallbackSampleTimer_ = runLoop_.scheduleRepeatingTimer(
        kFallbackSampleIntervalSeconds, [controller = anchor_.weak()] {
          if (NativeOutputController* self = controller.get()) self->fallbackTick();
        });
  }
  statsTimer_ =
      runLoop_.scheduleRepeatingTimer(kStatsIntervalSeconds, [controller = anchor_.weak()] {
        if (NativeOutputController* self = controller.get()) self->statisticsTick();
      });
}

void NativeOutputController::sampleDisplayFrame(const DisplayLink& link) {
  // Read once for both decks, so that their samples carry the same time: the moment the coming
  // frame is due on screen, not the moment of this call.
  const double hostTime = link.targetTimestamp();
  deckA_.sampleFrame(hostTime);
  deckB_.sampleFrame(hostTime);
}

void NativeOutputController::fallbackTick() {
  // There is no target timestamp without a display link, so the current clock time stands in for
  // it, again shared by both decks.
  const double hostTime = clock_.nowSeconds();
  deckA_.sampleFrame(hostTime);
  deckB_.sampleFrame(hostTime);
}

void NativeOutputController::statisticsTick() {
  const double now = clock_.nowSeconds();
  deckA_.emitStats(now, false, kStatsMinimumElapsedSeconds);
  deckB_.emitStats(now, false, kStatsMinimumElapsedSeconds);
}

}  // namespace kavlo::output
