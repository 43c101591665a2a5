/*
 * Keeps the latest plausible intervals in a ring and averages the middle half of a sorted copy, so
 * the ring's own order stays intact for later overwrites.
 */
#include "output/platform/sdl/refresh_meter.h"

#include <algorithm>

namespace kavlo::output::sdl {

void RefreshMeter::addInterval(double seconds) {
  // Written so that NaN is dropped too.
  if (!(seconds >= 0.004 && seconds <= 0.050)) return;
  intervals_[next_] = seconds;
  next_ = (next_ + 1) % kCapacity;
  count_ = std::min(count_ + 1, kCapacity);
}

std::optional<double> RefreshMeter::stablePeriod() const {
  if (count_ < kMinimumSamples) return std::nullopt;
  std::array<double, kCapacity> sorted = intervals_;
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count_));
  const double median = sorted[count_ / 2];
  // With a full ring of 64 this averages sorted[16] to sorted[47], 32 values.
  const std::size_t lower = count_ / 4;
  const std::size_t upper = (count_ * 3) / 4;
  if (sorted[upper] - sorted[lower] > 0.10 * median) return std::nullopt;
  double sum = 0;
  for (std::size_t i = lower; i < upper; ++i) sum += sorted[i];
  return sum / static_cast<double>(upper - lower);
}

}  // namespace kavlo::output::sdl
