#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo host (build/bin/kavlo-demo). Where no X
# display or no sound server is reachable, it starts private ones for the demo's run, says so,
# and ends them afterwards. The set-up shows one line per step; its full output goes to
# build/logs/demo.log. The exit status is kavlo-demo's own (0: everything behaved).
#   scripts/demo.sh [kavlo-demo options...]      (scripts/demo.sh --help lists them)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

steps_begin demo "${KAVLO_DEMO_LOG:-build/logs/demo.log}"
step_install_packages
step "configuring build/" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only the programs the demo runs (the tests and benchmarks are built by scripts/test.sh).
step "building the programs (the first build takes a few minutes)" \
  cmake --build build -j "${KAVLO_JOBS:-$(nproc)}" --target kavlo-demo kavlo-native-output-helper \
  kavlo-shazamkit-helper kavlo-system-audio-helper kavlo-recognition-catalog

for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ] || [ "$arg" = "--version" ]; then
    exec build/bin/kavlo-demo "$@"
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-demo-servers-XXXXXX")
cleanup() {
  scripts/xvfb-stop.sh "$dir/xvfb" >>"$STEPS_LOG" 2>&1 || true
  scripts/pulse-stop.sh "$dir/pulse" >>"$STEPS_LOG" 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  DISPLAY=$(scripts/xvfb-start.sh "$dir/xvfb")
  export DISPLAY KAVLO_DEMO_PRIVATE_DISPLAY=1
  echo "demo: no X display reachable; started a private Xvfb on $DISPLAY (screenshots go to files)" >&2
fi
if ! pactl info >/dev/null 2>&1; then
  PULSE_SERVER=$(scripts/pulse-start.sh "$dir/pulse")
  export PULSE_SERVER KAVLO_DEMO_PRIVATE_SOUND=1
  echo "demo: no sound server reachable; started a private PulseAudio for the demo" >&2
fi
set +e
build/bin/kavlo-demo "$@"
status=$?
set -e
exit $status
