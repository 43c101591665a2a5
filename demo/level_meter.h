// The system audio helper's "frame" lines, parsed and drawn as a terminal level meter.
//
// A frame line looks like
//   {"type":"frame","energy":0.35355339,"bands":{"low":0.989949,"mid":0.600000,"high":0.263604},"buffers":812}
// parseFrame reads one; renderMeter draws it as bars of '#' on one line of plain ASCII, e.g.
//   energy [#######.............] 0.354  low [#########.] 0.99  mid [######....] 0.60  high
//   [###.......] 0.26
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavlo::demo {

struct Frame {
  double energy = 0;
  double low = 0;
  double mid = 0;
  double high = 0;
  uint64_t buffers = 0;
};

// The frame of a "frame" line; nothing for any other line, malformed JSON, or a line whose
// members are missing or of the wrong type.
std::optional<Frame> parseFrame(const std::string& line);

// A bar of `width` cells for a value in [0, 1] (values outside are clamped, NaN counts as 0).
std::string renderBar(double value, int width);

// One meter line for a frame.
std::string renderMeter(const Frame& frame);

}  // namespace kavlo::demo
