/*
 * Redraws a text bar in place on standard error as items are counted, and writes nothing when that
 * isn't a terminal.
 */
#include "recognition/catalog/progress_bar.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kavlo::recognition {

constexpr int kBarWidth = 30;

ProgressBar::ProgressBar(size_t total) : enabled_(::isatty(STDERR_FILENO) == 1), total_(total) {
  draw();
}

void ProgressBar::advance(double audioSeconds) {
  ++done_;
  audioSeconds_ += audioSeconds;
  draw();
}

void ProgressBar::clear() {
  if (!enabled_ || !drawn_) return;
  // Returns to the line's start and erases to its end.
  std::fprintf(stderr, "\r\033[K");
  drawn_ = false;
}

void ProgressBar::finish() {
  clear();
  enabled_ = false;
}

void ProgressBar::draw() {
  if (!enabled_ || total_ == 0) return;
  // Rounds down: 7 of 20 files gives 10.5, so 10 marks and 20 dashes.
  const int filled = int(double(done_) / double(total_) * kBarWidth);
  std::string bar(size_t(filled), '#');
  bar.append(size_t(kBarWidth - filled), '-');
  std::fprintf(stderr, "\r[%s] %zu/%zu files, %.1f min of audio", bar.c_str(), done_, total_,
               audioSeconds_ / 60.0);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace kavlo::recognition
