#!/usr/bin/env bash
# Starts a private PipeWire (works as root too) with its PulseAudio server (pipewire-pulse) and
# session manager (wireplumber), in a runtime folder of its own, with two float32 48 kHz stereo
# null sinks as scripts/pulse-start.sh makes them: "kavlo_out", the default sink, and "kavlo_mic",
# whose monitor is the default source. A private D-Bus session serves wireplumber.
#   scripts/pipewire-start.sh DIR
# Writes DIR/pulse.env (export PULSE_SERVER=unix:DIR/runtime/pulse/native) and pid files, and
# prints the PULSE_SERVER value; scripts/pipewire-stop.sh DIR ends everything it started.
set -euo pipefail
dir=${1:?usage: pipewire-start.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mkdir -p "$dir/home" "$dir/runtime" "$dir/state" "$dir/config"
chmod 700 "$dir/runtime"
: >"$dir/pids"
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_STATE_HOME="$dir/state"
export XDG_CONFIG_HOME="$dir/config" PIPEWIRE_RUNTIME_DIR="$dir/runtime"
unset PIPEWIRE_REMOTE PULSE_SERVER
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/bus"
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
  >"$dir/dbus.log" 2>&1 &
echo $! >>"$dir/pids"
for _ in $(seq 100); do [ -S "$dir/runtime/bus" ] && break; sleep 0.05; done
pipewire >"$dir/pipewire.log" 2>&1 &
echo $! >>"$dir/pids"
for _ in $(seq 100); do [ -S "$dir/runtime/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$dir/wireplumber.log" 2>&1 &
echo $! >>"$dir/pids"
pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
echo $! >>"$dir/pids"
socket="$dir/runtime/pulse/native"
export PULSE_SERVER="unix:$socket"
. "$(dirname "$0")/sound-server-rig.sh"
wait_for_sound_server pipewire-pulse "$dir/*.log"
for sink in kavlo_out kavlo_mic; do
  pactl load-module module-null-sink "sink_name=$sink" format=float32le rate=48000 channels=2 \
    >/dev/null
done
# The session manager applies the defaults once it knows the new sinks.
for _ in $(seq 100); do
  pactl set-default-sink kavlo_out 2>/dev/null && pactl set-default-source kavlo_mic.monitor \
    2>/dev/null && [ "$(pactl get-default-sink 2>/dev/null)" = kavlo_out ] &&
    [ "$(pactl get-default-source 2>/dev/null)" = kavlo_mic.monitor ] && break
  sleep 0.05
done
[ "$(pactl get-default-sink)" = kavlo_out ] && [ "$(pactl get-default-source)" = kavlo_mic.monitor ] ||
  { echo "PipeWire did not take the default sink and source; see $dir/*.log" >&2; exit 1; }
start_keepalive_recorders "$dir/pids"
sleep 1
echo "export PULSE_SERVER=unix:$socket" >"$dir/pulse.env"
echo "unix:$socket"
