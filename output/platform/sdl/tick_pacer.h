// When the display link ticks and which target timestamp each tick carries.
//
// The pacer keeps a grid of the display's refreshes (vblanks): an anchor time and a period. A tick
// is due at a refresh; its target timestamp is the next refresh after the tick, the host time at
// which the picture prepared during the tick will be shown. Ticks come once per refresh, or once
// every few refreshes on displays faster than 60 Hz, so that the rate stays within 30-60 Hz.
//
// Two ways of keeping the grid:
// - paced by the clock: the grid is the nominal period from one anchor (anchor + k × period), so
//   ticks never drift however late the loop wakes; this is what runs while nothing is presented
//   and where presenting does not wait for the display;
// - paced by presentation: when presentations on consecutive ticks wait for the display (vsync),
//   the return of each presentation is a refresh: the grid is re-anchored there, and the period is
//   the measured one once it is stable (RefreshMeter) and within 8 % of the nominal one (a steady
//   rate far below it means the drawing cannot keep up, not a slow display).
// All times are host-clock seconds. Single-threaded (the main thread); never blocks, no allocation.
#pragma once

#include <cstdint>

#include "output/platform/sdl/refresh_meter.h"

namespace kavlo::output::sdl {

class TickPacer {
 public:
  // refreshHz: the display's nominal rate (0 or less: 60). startHostTime: the first refresh.
  TickPacer(double refreshHz, double startHostTime);

  // Ticks at most maximumHz a second: every refresh of a display up to that rate, every second
  // refresh of one up to twice that rate, and so on.
  void setMaximumTickRate(double maximumHz);

  // Host time at which the next tick is due.
  double nextTickTime() const { return nextTick_; }
  // Runs the tick that is due (now >= nextTickTime()) and returns its target timestamp. A loop
  // that wakes late by more than a tick runs one tick for the latest refresh, not one per missed.
  double beginTick(double now);
  // The picture prepared during the current tick was presented: the presentation call started at
  // presentStart and returned at presentEnd.
  void presented(double presentStart, double presentEnd);

  double refreshPeriod() const { return period_; }
  double nominalPeriod() const { return nominalPeriod_; }
  int refreshesPerTick() const { return refreshesPerTick_; }
  bool isRefreshMeasured() const { return measured_; }
  bool isPacedByPresentation() const;

 private:
  double refreshAtOrBefore(double t) const;
  double refreshAtOrAfter(double t) const;
  double refreshAfter(double t) const;
  void scheduleNextTick();

  double nominalPeriod_;
  double period_;
  int refreshesPerTick_;
  double anchor_;  // a refresh of the grid
  double lastTick_;
  double nextTick_;
  bool measured_ = false;

  int64_t tickIndex_ = 0;  // counts ticks run
  int64_t lastPresentedTickIndex_ = -2;
  double lastPresentEnd_ = 0;
  // Of the last presentations made on consecutive ticks, how many waited for the display: a shift
  // register of 16 bits (1 = waited).
  uint32_t waitedHistory_ = 0;
  int waitedSamples_ = 0;
  RefreshMeter meter_;
};

}  // namespace kavlo::output::sdl
