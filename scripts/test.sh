#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the logic tests, the sanitizer build of
# the logic tests, and the end-to-end tests (the Debian package's among them) under a private X
# server and sound server. One line per step; the full output goes to build/logs/test.log, whose
# last lines are shown when a step fails. Add a step with one more `step "name" command...` line.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
jobs=${KAVLO_JOBS:-$(nproc)}  # KAVLO_JOBS=4 on a shared machine
sanitizers=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

steps_begin test "${KAVLO_TEST_LOG:-build/logs/test.log}"
step_install_packages
step "checking that logic folders include no third-party header" scripts/check-boundaries.sh
step "checking the formatting" scripts/check-format.sh

step "configuring build/" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "building build/" cmake --build build -j "$jobs"
step "configuring build-asan/" cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_BENCH=OFF
step "building build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer)" \
  cmake --build build-asan -j "$jobs"
step "logic tests" ctest --test-dir build -L logic --output-on-failure -j "$jobs"
step "logic tests (sanitizers)" "${sanitizers[@]}" \
  ctest --test-dir build-asan -L logic --output-on-failure -j "$jobs"
step "ThreadSanitizer: build-tsan/, logic and threaded backend tests" scripts/test-tsan.sh
# An end-to-end test that fails runs once more before the step fails: the recogniser's change-of-
# track test reads its latency off live audio, and the evaluation grid's phase against the change
# moves its figure by half a second (it failed 2 of 3 full runs here at 2.49 s, passed 13 of 13
# repeats). A test that fails twice fails the step; ctest's output shows every failed try.
step "end-to-end tests" scripts/with-test-servers.sh ctest --test-dir build -L e2e \
  --output-on-failure --repeat until-pass:2
step "end-to-end tests of the audio helpers on PipeWire" scripts/with-test-servers.sh --pipewire \
  ctest --test-dir build -L e2e -R '^(common_pulse|system_audio|recognition)_' --output-on-failure \
  --repeat until-pass:2
echo "test: every step passed" >&2
