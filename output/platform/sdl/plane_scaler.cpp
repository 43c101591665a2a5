#include "output/platform/sdl/plane_scaler.h"

#include <algorithm>
#include <cmath>

namespace kavlo::output::sdl {
namespace {

// The source position of output sample i of count, from size source samples: its left sample
// and the right one's weight in 256ths.
void sourcePosition(int i, int count, int size, int& left, int& right, uint16_t& weight) {
  const double at = (i + 0.5) * size / count - 0.5;
  const double clamped = std::clamp(at, 0.0, static_cast<double>(size - 1));
  left = static_cast<int>(clamped);
  right = std::min(left + 1, size - 1);
  weight = static_cast<uint16_t>(std::lround((clamped - left) * 256));
  if (weight == 256) {
    left = right;
    weight = 0;
  }
}

// destination[i] = (a[i] × (256 − weight) + b[i] × weight + 32768) / 65536: two lines in
// 256ths mixed down to samples.
void mixDown(uint8_t* __restrict destination, const uint16_t* __restrict a,
             const uint16_t* __restrict b, int count, unsigned weight) {
  const unsigned rest = 256 - weight;
  for (int i = 0; i < count; ++i) {
    destination[i] = static_cast<uint8_t>((a[i] * rest + b[i] * weight + 32768u) >> 16);
  }
}

}  // namespace

void PlaneScaler::prepareColumns(int sourceWidth, int width, int step) {
  if (columnsFor_[0] == sourceWidth && columnsFor_[1] == width && columnsFor_[2] == step) return;
  columns_.resize(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    Tap& tap = columns_[static_cast<std::size_t>(x)];
    sourcePosition(x, width, sourceWidth, tap.first, tap.second, tap.weight);
    tap.first *= step;
    tap.second *= step;
  }
  columnsFor_[0] = sourceWidth;
  columnsFor_[1] = width;
  columnsFor_[2] = step;
  lineOf_[0] = lineOf_[1] = -1;
}

const uint16_t* PlaneScaler::scaledLine(const PlaneView& source, int y, int keep) {
  for (int k = 0; k < 2; ++k) {
    if (lineOf_[k] == y) return lines_[k].data();
  }
  // Replace the line not kept, else the one above: lines are asked for top to bottom.
  const int k = lineOf_[0] == keep ? 1 : lineOf_[1] == keep ? 0 : lineOf_[0] < lineOf_[1] ? 0 : 1;
  std::vector<uint16_t>& line = lines_[k];
  line.resize(columns_.size());
  const uint8_t* samples = source.data + static_cast<std::ptrdiff_t>(y) * source.pitch;
  for (std::size_t x = 0; x < columns_.size(); ++x) {
    const Tap& tap = columns_[x];
    line[x] = static_cast<uint16_t>(samples[tap.first] * (256 - tap.weight) +
                                    samples[tap.second] * tap.weight);
  }
  lineOf_[k] = y;
  return line.data();
}

void PlaneScaler::scale(const PlaneView& source, uint8_t* destination, int pitch, int width,
                        int height) {
  if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) return;
  prepareColumns(source.width, width, source.step);
  // Kept lines belong to the plane they came from.
  if (lineSource_ != source.data) lineOf_[0] = lineOf_[1] = -1;
  lineSource_ = source.data;
  for (int y = 0; y < height; ++y) {
    int top = 0, bottom = 0;
    uint16_t weight = 0;
    sourcePosition(y, height, source.height, top, bottom, weight);
    const uint16_t* upper = scaledLine(source, top, -1);
    const uint16_t* lower = scaledLine(source, bottom, top);
    mixDown(destination + static_cast<std::ptrdiff_t>(y) * pitch, upper, lower, width, weight);
  }
  // The next call may scale another frame from the same memory.
  lineOf_[0] = lineOf_[1] = -1;
}

}  // namespace kavlo::output::sdl
