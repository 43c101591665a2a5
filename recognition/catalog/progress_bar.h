// A one-line progress bar on standard error, drawn only when standard error is a terminal.
#pragma once

#include <cstddef>

namespace kavlo::recognition {

class ProgressBar {
 public:
  explicit ProgressBar(size_t total);
  // One more item done, with its audio length.
  void advance(double audioSeconds);
  // Erases the bar so that a message can be printed on a clean line.
  void clear();
  // Erases the bar for good.
  void finish();

 private:
  void draw();
  bool enabled_;
  size_t total_;
  size_t done_ = 0;
  double audioSeconds_ = 0;
  bool drawn_ = false;
};

}  // namespace kavlo::recognition
