#!/usr/bin/env bash
# Starts a private PulseAudio server (works as root too) with two float32 48 kHz stereo null
# sinks: "kavlo_out", the default sink (what the machine "plays"), and "kavlo_mic", whose monitor
# is the default source (what the "microphone" hears: play into kavlo_mic to speak into it).
#   scripts/pulse-start.sh DIR
# Writes DIR/pulse.env (export PULSE_SERVER=unix:DIR/native) and pid files;
# scripts/pulse-stop.sh DIR ends the server and its helpers.
set -euo pipefail
dir=${1:?usage: pulse-start.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mkdir -p "$dir/home" "$dir/runtime" "$dir/state"
chmod 700 "$dir/runtime"
socket="$dir/native"
rm -f "$socket"
HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
  pulseaudio --daemonize=no -n --exit-idle-time=-1 --disallow-exit --disallow-module-loading=no \
  --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
  --load="module-null-sink sink_name=kavlo_out format=float32le rate=48000 channels=2" \
  --load="module-null-sink sink_name=kavlo_mic format=float32le rate=48000 channels=2" \
  >"$dir/pulse.log" 2>&1 &
echo $! >"$dir/pulse.pid"
export PULSE_SERVER="unix:$socket"
. "$(dirname "$0")/sound-server-rig.sh"
wait_for_sound_server PulseAudio "$dir/pulse.log"
pactl set-default-sink kavlo_out
pactl set-default-source kavlo_mic.monitor
: >"$dir/keepalive.pids"
start_keepalive_recorders "$dir/keepalive.pids"
sleep 2
echo "export PULSE_SERVER=unix:$socket" >"$dir/pulse.env"
echo "unix:$socket"
