#!/usr/bin/env bash
# Runs every benchmark and prints its figures: bench/run.sh [AREA...]
# Areas: system-audio output/logic output/sdl output/ffmpeg recognition (default: all of them),
# or reliability and its parts (reliability/fuzz, ...), which are left out of the default, or
# output (every goal of the output helper's playback side by side, about 20 minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  areas=(system-audio output/logic output/sdl output/ffmpeg recognition)
fi
status=0
for area in "${areas[@]}"; do
  if [ -x "bench/$area/run.sh" ]; then
    echo "=== bench/$area"
    "bench/$area/run.sh" || { echo "bench/$area failed" >&2; status=1; }
  else
    echo "=== bench/$area: no benchmark here" >&2
  fi
done
exit $status
