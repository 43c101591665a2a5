#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo host (build/bin/kavlo-demo). Where no X
# display or no sound server is reachable, it starts private ones for the demo's run, says so,
# and ends them afterwards. The exit status is kavlo-demo's own (0: everything behaved).
#   scripts/demo.sh [kavlo-demo options...]      (scripts/demo.sh --help lists them)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "demo: building into build/ (the first build takes a few minutes)" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the programs the demo runs (the tests and benchmarks are built by scripts/test.sh).
targets=(kavlo-demo kavlo-native-output-helper kavlo-shazamkit-helper kavlo-system-audio-helper
  kavlo-recognition-catalog)
if ! cmake --build build -j "$(nproc)" --target "${targets[@]}" >build/demo-build.log 2>&1; then
  grep -E "error|Error" build/demo-build.log | head -n 20 >&2 || true
  echo "demo: the build failed; the whole log is in build/demo-build.log" >&2
  exit 1
fi

for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    exec build/bin/kavlo-demo "$@"
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-demo-servers-XXXXXX")
cleanup() {
  scripts/xvfb-stop.sh "$dir/xvfb" || true
  scripts/pulse-stop.sh "$dir/pulse" || true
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
