#!/usr/bin/env bash
# Builds (if needed) and runs the output helper's refresh-sampling benchmark, printing its figures:
#   bench/output/logic/run.sh [ROUNDS]     (build directory: $KAVLO_BUILD_DIR, default build/)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
build=${KAVLO_BUILD_DIR:-$repo/build}
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j6 --target output_logic_refresh_bench >/dev/null
"$build/bench/output_logic_refresh_bench" "$@"
