/*
 * Cuts a frame into one view per plane and scales each line when it is asked for. begin sets the
 * views, sizes and cursors; line then fetches luma for every row and chroma once for two rows,
 * through planeLine. With a kept frame, planeLine also fills the rows skipped so far, and finish
 * uses the same path for the rows left at the end.
 */
#include "output/platform/sdl/scaled_lines.h"

#include <cstring>

namespace kavlo::output::sdl {

bool ScaledLines::begin(const VideoFrame& frame, int x, int y, int width, int height,
                        int shownWidth, int shownHeight, uint8_t* keep) {
  if (width <= 0 || height <= 0 || shownWidth <= 0 || shownHeight <= 0) return false;
  if (frame.planes[0] == nullptr || frame.planes[1] == nullptr) return false;
  const bool nv12 = frame.format == VideoFrame::Format::kNV12;
  if (!nv12 && frame.planes[2] == nullptr) return false;
  const int step = nv12 ? 2 : 1;
  views_[0] = PlaneView{frame.planes[0] + static_cast<std::ptrdiff_t>(y) * frame.pitches[0] + x,
                        frame.pitches[0], width, height, 1};
  widths_[0] = shownWidth;
  heights_[0] = shownHeight;
  for (int p = 1; p < 3; ++p) {
    const uint8_t* base = nv12 ? frame.planes[1] + (p - 1) : frame.planes[p];
    const int pitch = nv12 ? frame.pitches[1] : frame.pitches[p];
    // At x 10, y 6 the chroma view starts 3 rows and 10 bytes past base in NV12, 3 rows and 5
    // bytes in I420.
    views_[p] = PlaneView{base + static_cast<std::ptrdiff_t>(y / 2) * pitch + (x / 2) * step, pitch,
                          (width + 1) / 2, (height + 1) / 2, step};
    widths_[p] = (shownWidth + 1) / 2;
    heights_[p] = (shownHeight + 1) / 2;
  }
  keep_ = keep;
  offsets_[0] = 0;
  // Shown at 5 × 3, chroma is 3 × 2, so the planes start at 0, 15 and 21.
  offsets_[1] = static_cast<std::size_t>(widths_[0]) * heights_[0];
  offsets_[2] = offsets_[1] + static_cast<std::size_t>(widths_[1]) * heights_[1];
  for (int p = 0; p < 3; ++p) {
    scalers_[p].beginLines(views_[p], widths_[p]);
    if (!keep_) scratch_[p].resize(static_cast<std::size_t>(widths_[p]));
    next_[p] = 0;
    current_[p] = nullptr;
  }
  return true;
}

const uint8_t* ScaledLines::planeLine(int p, int y) {
  if (!keep_) {
    next_[p] = y + 1;
    return scalers_[p].line(views_[p], y, heights_[p], scratch_[p].data());
  }
  // Into the kept frame, every line in turn.
  auto rowOf = [this, p](int row) {
    return keep_ + offsets_[p] + static_cast<std::ptrdiff_t>(row) * widths_[p];
  };
  for (; next_[p] <= y; ++next_[p]) {
    uint8_t* out = rowOf(next_[p]);
    const uint8_t* scaled = scalers_[p].line(views_[p], next_[p], heights_[p], out);
    // The scaler may return samples held elsewhere than in out.
    if (scaled != out) std::memcpy(out, scaled, static_cast<std::size_t>(widths_[p]));
  }
  return rowOf(y);
}

YuvLine ScaledLines::line(int x, int y) {
  current_[0] = planeLine(0, y);
  const int chromaLine = y / 2;
  for (int p = 1; p < 3; ++p) {
    if (current_[p] == nullptr || next_[p] != chromaLine + 1)
      current_[p] = planeLine(p, chromaLine);
  }
  YuvLine line;
  line.y = current_[0] + x;
  line.u = current_[1] + x / 2;
  line.v = current_[2] + x / 2;
  line.chromaStep = 1;
  return line;
}

void ScaledLines::finish() {
  if (!keep_) return;
  for (int p = 0; p < 3; ++p) {
    // Asking for the last line fills the missing ones before it.
    if (next_[p] < heights_[p]) planeLine(p, heights_[p] - 1);
  }
}

}  // namespace kavlo::output::sdl
