// Measures a display's real refresh period from the times at which presentations return.
//
// A display that says 60 Hz may run at 59.66 Hz, and some report no rate at all. The meter keeps a
// ring of the last intervals between presentations made on consecutive display ticks and gives a
// measured period only once those intervals agree: the middle half of them within 10 % of their
// median (a software server's vblank timer jitters by a millisecond, a real display far less).
// The period is then the mean of that middle half, so jitter averages out while frames that
// missed a vblank (double intervals) do not count. Single-threaded (the main thread); no
// allocation after construction.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace kavlo::output::sdl {

class RefreshMeter {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kMinimumSamples = 32;

  // One interval between two consecutive presentations, in seconds. Intervals outside the
  // plausible range of a display (4 ms to 50 ms) are ignored.
  void addInterval(double seconds);
  // The measured period once the samples agree; nothing before that.
  std::optional<double> stablePeriod() const;
  std::size_t sampleCount() const { return count_; }
  void reset() {
    count_ = 0;
    next_ = 0;
  }

 private:
  std::array<double, kCapacity> intervals_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

}  // namespace kavlo::output::sdl
