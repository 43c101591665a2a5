#!/usr/bin/env bash
# Starts a private Xvfb on a free display number.
#   scripts/xvfb-start.sh DIR [WIDTHxHEIGHT]
# Writes DIR/xvfb.env (export DISPLAY=:N) and DIR/xvfb.pid; scripts/xvfb-stop.sh DIR ends it.
set -euo pipefail
dir=${1:?usage: xvfb-start.sh DIR [WIDTHxHEIGHT]}
size=${2:-1920x1080}
mkdir -p "$dir"
fifo="$dir/xvfb.displayfd"
rm -f "$fifo"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$fifo" >"$dir/xvfb.log" 2>&1 &
echo $! >"$dir/xvfb.pid"
read -r -t 20 number <"$fifo" || { echo "Xvfb did not start; see $dir/xvfb.log" >&2; exit 1; }
rm -f "$fifo"
echo "export DISPLAY=:$number" >"$dir/xvfb.env"
echo ":$number"
