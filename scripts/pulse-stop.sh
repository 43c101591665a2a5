#!/usr/bin/env bash
# Stops the PulseAudio server that scripts/pulse-start.sh DIR started, and its helpers.
dir=${1:?usage: pulse-stop.sh DIR}
if [ -f "$dir/keepalive.pids" ]; then
  while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/keepalive.pids"
  rm -f "$dir/keepalive.pids"
fi
if [ -f "$dir/pulse.pid" ]; then
  pid=$(cat "$dir/pulse.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/pulse.pid" "$dir/pulse.env" "$dir/native"
fi
