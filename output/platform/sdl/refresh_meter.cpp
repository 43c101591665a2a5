#include "output/platform/sdl/refresh_meter.h"

#include <algorithm>

namespace kavlo::output::sdl {

void RefreshMeter::addInterval(double seconds) {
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
  const double lowerQuartile = sorted[count_ / 4];
  const double upperQuartile = sorted[(count_ * 3) / 4];
  if (upperQuartile - lowerQuartile > 0.02 * median) return std::nullopt;
  return median;
}

}  // namespace kavlo::output::sdl
