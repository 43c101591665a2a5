// The benchmark's stopwatch: CLOCK_MONOTONIC in seconds.
#pragma once

#include <time.h>

inline double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
