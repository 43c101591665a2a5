#include "output/platform/sdl/tick_pacer.h"

#include <bit>
#include <cmath>

namespace kavlo::output::sdl {
namespace {

constexpr double kFallbackHz = 60;
constexpr double kMaxTickHz = 60;
// A presentation that takes more than this share of a refresh period waited for the display.
constexpr double kWaitedShare = 0.25;
constexpr int kHistoryBits = 16;
// How far from a whole number of refreshes a waiting presentation may return (share of one).
constexpr double kGridTolerance = 0.12;
// A measured refresh is believed only this close to the nominal one: a display that says 60 Hz
// may run at 59.66 Hz or 62 Hz, but steady presentations at 45 Hz mean the drawing cannot keep
// up, not that the display is slow.
constexpr double kMeasuredShare = 0.08;

}  // namespace

TickPacer::TickPacer(double refreshHz, double startHostTime) {
  const double hz = refreshHz > 0 ? refreshHz : kFallbackHz;
  nominalPeriod_ = 1.0 / hz;
  period_ = nominalPeriod_;
  setMaximumTickRate(kMaxTickHz);
  anchor_ = startHostTime;
  lastTick_ = startHostTime - period_ * refreshesPerTick_;
  nextTick_ = startHostTime;
}

void TickPacer::setMaximumTickRate(double maximumHz) {
  const double maximum = maximumHz > 0 ? maximumHz : kMaxTickHz;
  refreshesPerTick_ = static_cast<int>(std::ceil(1.0 / (nominalPeriod_ * maximum) - 1e-6));
  if (refreshesPerTick_ < 1) refreshesPerTick_ = 1;
}

double TickPacer::refreshAtOrBefore(double t) const {
  return anchor_ + std::floor((t - anchor_) / period_ + 1e-9) * period_;
}

double TickPacer::refreshAtOrAfter(double t) const {
  return anchor_ + std::ceil((t - anchor_) / period_ - 1e-9) * period_;
}

double TickPacer::refreshAfter(double t) const {
  return refreshAtOrBefore(t) + period_;
}

void TickPacer::scheduleNextTick() {
  // The refresh a whole tick interval after the last tick; a quarter of a refresh of slack absorbs
  // the jitter of a re-anchored grid.
  nextTick_ = refreshAtOrAfter(lastTick_ + period_ * (refreshesPerTick_ - 0.25));
}

double TickPacer::beginTick(double now) {
  lastTick_ = refreshAtOrBefore(now);
  ++tickIndex_;
  scheduleNextTick();
  return refreshAfter(now);
}

bool TickPacer::isPacedByPresentation() const {
  if (waitedSamples_ < kHistoryBits / 2) return false;
  const int window = waitedSamples_ < kHistoryBits ? waitedSamples_ : kHistoryBits;
  return std::popcount(waitedHistory_) * 2 > window;
}

void TickPacer::presented(double presentStart, double presentEnd) {
  const bool consecutive = lastPresentedTickIndex_ == tickIndex_ - 1;
  const double previousEnd = lastPresentEnd_;
  lastPresentedTickIndex_ = tickIndex_;
  lastPresentEnd_ = presentEnd;
  if (!consecutive) return;  // a lone presentation need not wait: it says nothing of the display

  // It waited for the display when it took a good part of a refresh, returned a whole number of
  // refreshes after the previous one, and at least half a refresh after its tick (a wait ends at
  // the refresh after the one that started the tick). A presentation that merely took long (a
  // copy of the picture) returns soon after its tick: re-anchoring there would push every later
  // tick back by the copy.
  const double periods = (presentEnd - previousEnd) / period_;
  const double wholePeriods = std::round(periods);
  const bool onGrid = wholePeriods >= 1 && std::fabs(periods - wholePeriods) < kGridTolerance;
  const bool waited = onGrid && presentEnd - presentStart > kWaitedShare * period_ &&
                      presentEnd - lastTick_ > 0.5 * period_;
  waitedHistory_ = ((waitedHistory_ << 1) | (waited ? 1u : 0u)) & ((1u << kHistoryBits) - 1);
  if (waitedSamples_ < kHistoryBits) ++waitedSamples_;
  if (!waited || !isPacedByPresentation()) return;

  meter_.addInterval((presentEnd - previousEnd) / wholePeriods);
  if (auto stable = meter_.stablePeriod()) {
    const bool plausible = std::fabs(*stable - nominalPeriod_) <= kMeasuredShare * nominalPeriod_;
    period_ = plausible ? *stable : nominalPeriod_;
    measured_ = plausible;
  }
  anchor_ = presentEnd;  // the return of a presentation that waited is a refresh
  scheduleNextTick();
}

}  // namespace kavlo::output::sdl
