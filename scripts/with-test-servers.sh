#!/usr/bin/env bash
# Runs a command with a private X server and a private sound server, and ends both afterwards:
#   DISPLAY                    a private Xvfb, one 1920x1080 screen
#   KAVLO_TEST_DUAL_DISPLAY    a private Xorg (dummy driver) with two 1920x1080 displays side by side
#   PULSE_SERVER               a private PulseAudio (see scripts/pulse-start.sh), or with
#                              --pipewire a private PipeWire with pipewire-pulse (pipewire-start.sh)
#   KAVLO_TEST_SERVERS_DIR     the folder holding their sockets, pid files and logs
#   scripts/with-test-servers.sh [--pipewire] COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sound=pulse
if [ "${1:-}" = --pipewire ]; then
  sound=pipewire
  shift
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-servers-XXXXXX")
cleanup() {
  "$here/xvfb-stop.sh" "$dir/xvfb" || true
  "$here/xorg-dummy-stop.sh" "$dir/xorg" || true
  "$here/$sound-stop.sh" "$dir/$sound" || true
  # The servers' logs stay for inspection when the command failed.
  if [ "${status:-1}" -eq 0 ]; then rm -rf "$dir"; fi
}
trap cleanup EXIT
DISPLAY=$("$here/xvfb-start.sh" "$dir/xvfb")
export DISPLAY
if dual=$("$here/xorg-dummy-start.sh" "$dir/xorg" 2>"$dir/xorg-start.err"); then
  export KAVLO_TEST_DUAL_DISPLAY=$dual
else
  echo "warning: no two-display X server: $(cat "$dir/xorg-start.err")" >&2
fi
PULSE_SERVER=$("$here/$sound-start.sh" "$dir/$sound")
export PULSE_SERVER
export KAVLO_TEST_SERVERS_DIR=$dir
set +e
"$@"
status=$?
set -e
exit $status
