// Plain geometry and colour values shared by the screen, window and layer interfaces.
//
// Every rectangle is in points with the origin at the lower left, y growing upwards, as the output
// helper's logic measures screens and windows. Backends whose platform counts from the top left
// convert once, at their boundary, and nowhere else.
#pragma once

namespace kavlo::output {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool operator==(const Rect&) const = default;
};

// Linear RGB with straight (not premultiplied) alpha, each component 0 to 1.
struct Color {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 1;

  static constexpr Color black() { return Color{0, 0, 0, 1}; }
  bool operator==(const Color&) const = default;
};

}  // namespace kavlo::output
