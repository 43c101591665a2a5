/*
 * Prints announcements and the meter to stdout so that they do not mix. On a terminal each call
 * wipes the meter, writes, and leaves the cursor at the end of the redrawn meter line.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace kavlo::demo {

Terminal::Terminal() : interactive_(isatty(STDOUT_FILENO) == 1) {}

// The caller holds mutex_, which is not recursive. Returns to column 0 and erases to the line's
// end.
void Terminal::clearMeterLocked() {
  if (interactive_ && !meterLine_.empty()) std::fputs("\r\033[K", stdout);
}

void Terminal::announce(const std::string& line) {
  std::lock_guard lock(mutex_);
  clearMeterLocked();
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  if (interactive_ && !meterLine_.empty()) std::fputs(meterLine_.c_str(), stdout);
  std::fflush(stdout);
}

void Terminal::meter(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (interactive_) {
    clearMeterLocked();
    // A meter line that wraps could not be redrawn in place: cut it to the terminal's width.
    winsize size{};
    meterLine_ = line;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        meterLine_.size() >= size.ws_col) {
      // One column stays free: at 80 columns, 79 bytes remain.
      meterLine_.resize(size.ws_col - 1u);
    }
    std::fputs(meterLine_.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (line.empty() || now - lastPlainMeter_ < std::chrono::seconds(1)) return;
  lastPlainMeter_ = now;
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kavlo::demo
