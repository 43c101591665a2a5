#!/usr/bin/env bash
# Stops the Xorg that scripts/xorg-dummy-start.sh DIR started.
dir=${1:?usage: xorg-dummy-stop.sh DIR}
if [ -f "$dir/xorg.pid" ]; then
  pid=$(cat "$dir/xorg.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/xorg.pid" "$dir/xorg.env"
fi
