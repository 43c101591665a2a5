// The demo's terminal: announcements of the show and the live level meter share one screen.
//
// On a terminal the meter is one line at the bottom (cut to the terminal's width), redrawn in
// place (carriage return), and every announcement is printed above it. When standard output is
// not a terminal (a log file, a test), the meter is printed as a plain line at most once a second
// so the log stays readable.
//
// Any thread may call any method; a mutex keeps the lines whole.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace kavlo::demo {

class Terminal {
 public:
  Terminal();
  // Prints one line of the show (and redraws the meter below it on a terminal).
  void announce(const std::string& line);
  // Replaces the meter line; an empty text removes it.
  void meter(const std::string& line);
  bool interactive() const { return interactive_; }

 private:
  void clearMeterLocked();
  std::mutex mutex_;
  bool interactive_ = false;
  std::string meterLine_;
  std::chrono::steady_clock::time_point lastPlainMeter_{};
};

}  // namespace kavlo::demo
