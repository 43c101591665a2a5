// Timing curves of the compositor's animations.
//
// A cubic Bézier timing function maps the elapsed fraction of an animation's duration (x, 0-1) to
// the fraction of the change shown (y). Its end points are fixed at (0, 0) and (1, 1); the two
// control points shape it. The opacity fades use the ease-in-ease-out curve with control points
// (0.42, 0) and (0.58, 1). Pure arithmetic: any thread, never blocks.
#pragma once

namespace kavlo::output::sdl {

class CubicBezierTiming {
 public:
  CubicBezierTiming(double x1, double y1, double x2, double y2);

  // y for the elapsed fraction x; x below 0 gives 0 and above 1 gives 1.
  double valueAt(double x) const;

 private:
  double sampleX(double t) const { return ((ax_ * t + bx_) * t + cx_) * t; }
  double sampleY(double t) const { return ((ay_ * t + by_) * t + cy_) * t; }
  double sampleDerivativeX(double t) const { return (3 * ax_ * t + 2 * bx_) * t + cx_; }
  // The curve parameter t whose x is the given x.
  double solveT(double x) const;

  double ax_, bx_, cx_;
  double ay_, by_, cy_;
};

// The ease-in-ease-out curve (0.42, 0, 0.58, 1).
const CubicBezierTiming& easeInEaseOut();

}  // namespace kavlo::output::sdl
