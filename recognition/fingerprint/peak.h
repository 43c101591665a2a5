// A spectral peak: the unit the catalog stores and the landmarks are built from.
#pragma once

#include <vector>

namespace kavlo::recognition {

struct Peak {
  float frame = 0;   // spectrum frame index (fractional after interpolation) from the signal start
  float logBin = 0;  // position on the log-frequency axis (fractional)
  float strength = 0;  // log magnitude in dB; used only for ranking
};

using PeakList = std::vector<Peak>;  // sorted by frame

}  // namespace kavlo::recognition
