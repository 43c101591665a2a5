#!/usr/bin/env bash
# Stops what scripts/pipewire-start.sh DIR started (in reverse order).
dir=${1:?usage: pipewire-stop.sh DIR}
[ -f "$dir/pids" ] || exit 0
pids=$(tac "$dir/pids")
for pid in $pids; do kill "$pid" 2>/dev/null || true; done
for pid in $pids; do
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
done
rm -f "$dir/pids" "$dir/pulse.env"
