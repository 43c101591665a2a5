#!/usr/bin/env bash
# Builds (if needed) and runs the SDL2 backend's benchmarks under a private Xvfb, printing figures:
#   bench/output/sdl/run.sh [SECONDS_PER_TICK_RUN] [IDLE_SECONDS]   (defaults 60 and 30)
#   (build directory: $KAVLO_BUILD_DIR, default build/)
# Idle CPU of the helper (goal below 2 % of a core), then the display link's tick accuracy and the
# compositor's cost with and without presentations.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
build=${KAVLO_BUILD_DIR:-$repo/build}
tick_seconds=${1:-60}
idle_seconds=${2:-30}
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j6 --target kavlo-native-output-helper output_sdl_tick_bench >/dev/null
echo "--- idle CPU of kavlo-native-output-helper under Xvfb"
"$repo/scripts/with-test-servers.sh" "$repo/bench/output/sdl/idle_cpu.sh" \
  "$build/bin/kavlo-native-output-helper" "$idle_seconds"
echo "--- display link ticks and presentation under Xvfb"
"$repo/scripts/with-test-servers.sh" "$build/bench/output_sdl_tick_bench" "$tick_seconds"
