#!/usr/bin/env bash
# Stops the Xvfb that scripts/xvfb-start.sh DIR started.
dir=${1:?usage: xvfb-stop.sh DIR}
if [ -f "$dir/xvfb.pid" ]; then
  pid=$(cat "$dir/xvfb.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/xvfb.pid" "$dir/xvfb.env"
fi
