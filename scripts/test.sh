#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the logic tests, the sanitizer build of
# the logic tests, and the end-to-end tests under a private X server and sound server.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

echo "== build" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)" >&2
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

echo "== logic tests" >&2
ctest --test-dir build -L logic --output-on-failure -j "$jobs"

echo "== logic tests (sanitizers)" >&2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L logic --output-on-failure -j "$jobs"

echo "== end-to-end tests" >&2
scripts/with-test-servers.sh ctest --test-dir build -L e2e --output-on-failure
echo "== end-to-end tests of the audio helpers on PipeWire" >&2
scripts/with-test-servers.sh --pipewire ctest --test-dir build -L e2e -R '^(common_pulse|system_audio|recognition)_' --output-on-failure
