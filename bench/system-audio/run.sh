#!/usr/bin/env bash
# Builds (if needed) and runs the system audio helper's benchmarks, printing their figures:
#   bench/system-audio/run.sh            (build directory: $KAVLO_BUILD_DIR, default build/)
# The live figures use a private PulseAudio server started by scripts/with-test-servers.sh.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${KAVLO_BUILD_DIR:-$repo/build}
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j6 --target kavlo-system-audio-helper system_audio_update_state_bench \
  system_audio_live_bench >/dev/null
echo "--- UpdateState throughput (items = samples)"
"$build/bench/system_audio_update_state_bench" --benchmark_min_time=1 2>/dev/null |
  grep -E 'BM_|Benchmark'
echo "--- live helper against a private PulseAudio server"
"$repo/scripts/with-test-servers.sh" "$build/bench/system_audio_live_bench" \
  "$build/bin/kavlo-system-audio-helper" "$@"
