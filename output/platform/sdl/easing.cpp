#include "output/platform/sdl/easing.h"

#include <cmath>

namespace kavlo::output::sdl {

CubicBezierTiming::CubicBezierTiming(double x1, double y1, double x2, double y2) {
  // Polynomial coefficients of B(t) = 3(1-t)^2 t P1 + 3(1-t) t^2 P2 + t^3 for each coordinate.
  cx_ = 3 * x1;
  bx_ = 3 * (x2 - x1) - cx_;
  ax_ = 1 - cx_ - bx_;
  cy_ = 3 * y1;
  by_ = 3 * (y2 - y1) - cy_;
  ay_ = 1 - cy_ - by_;
}

double CubicBezierTiming::solveT(double x) const {
  constexpr double kEpsilon = 1e-9;
  // Newton's method converges in a few steps where the slope is not flat...
  double t = x;
  for (int i = 0; i < 8; ++i) {
    const double error = sampleX(t) - x;
    if (std::fabs(error) < kEpsilon) return t;
    const double slope = sampleDerivativeX(t);
    if (std::fabs(slope) < 1e-6) break;
    t -= error / slope;
  }
  // ...and bisection always does, because x(t) rises monotonically on [0, 1].
  double low = 0;
  double high = 1;
  t = x;
  while (high - low > kEpsilon) {
    const double value = sampleX(t);
    if (std::fabs(value - x) < kEpsilon) return t;
    if (value < x) {
      low = t;
    } else {
      high = t;
    }
    t = (low + high) / 2;
  }
  return t;
}

double CubicBezierTiming::valueAt(double x) const {
  if (!(x > 0)) return 0;  // also NaN
  if (x >= 1) return 1;
  return sampleY(solveT(x));
}

const CubicBezierTiming& easeInEaseOut() {
  static const CubicBezierTiming curve(0.42, 0, 0.58, 1);
  return curve;
}

}  // namespace kavlo::output::sdl
