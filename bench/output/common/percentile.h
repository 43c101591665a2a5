// Nearest-rank percentiles for the output benchmarks' figures.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace kavlo::bench {

// The nearest-rank percentile (0 < percent <= 100) of values; fallback when there are none.
template <typename T>
T percentile(std::vector<T> values, double percent, T fallback = T(-1)) {
  if (values.empty()) return fallback;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<size_t>(std::ceil(percent / 100 * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

}  // namespace kavlo::bench
