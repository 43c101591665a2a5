#!/usr/bin/env bash
# ThreadSanitizer run: builds the logic tests and the backend tests that run threads of their own
# (decode workers, capture and IO threads, reader threads, the recogniser's worker) with
# -DKAVLO_TSAN=ON into build-tsan/ (or the folder given as $1), then runs the logic tests and,
# under a private X server and sound server, the threaded backend tests. Any report fails the
# test that printed it. scripts/tsan-suppressions.txt lists reports inside the system libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
jobs=${KAVLO_JOBS:-$(nproc)}  # KAVLO_JOBS=4 on a shared machine

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVLO_TSAN=ON -DKAVLO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt"
ctest --test-dir "$build" -L logic --output-on-failure -j "$jobs"
scripts/with-test-servers.sh ctest --test-dir "$build" -L e2e --output-on-failure
