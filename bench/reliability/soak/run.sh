#!/usr/bin/env bash
# Memory soak of kavlo-native-output-helper under a private Xvfb, printing its figures:
#   bench/reliability/soak/run.sh [MINUTES] [COMMANDS_PER_SECOND]      (defaults 20 and 60)
#   (build directory: $KAVLO_BUILD_DIR, default build/; KAVLO_SOAK_SAMPLES=FILE keeps the samples;
#    KAVLO_SOAK_WRAP="heaptrack -o FILE" runs the helper under a tool)
# Makes two 1920x1080 30 fps H.264 clips (6 s, a keyframe every 30 frames), starts the real helper,
# feeds it random state / transition / blackout / prepare commands, samples VmRSS and RssAnon every
# 10 s and prints min / median / max, the spread of the samples, the growth per hour (medians of
# the first and last 5 minutes, and a linear fit) and the goals: growth under 5 MB/h, spread under
# 50 MB. Not part of the test run.
set -euo pipefail
source "$(dirname "$0")/../output_helper_rig.sh"
build=${KAVLO_BUILD_DIR:-$repo/build}
minutes=${1:-20}
rate=${2:-60}
build_output_helper "$build"
start_rig soak
clip() {  # source, output
  encode -f lavfi -i "$1" -t 6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
    -x264-params keyint=30:min-keyint=30:scenecut=0 "$2"
}
clip "testsrc2=size=1920x1080:rate=30" "$work/a.mp4"
clip "testsrc=size=1920x1080:rate=30,hue=h=120" "$work/b.mp4"
helper="$build/bin/kavlo-native-output-helper"
if [ -n "${KAVLO_SOAK_WRAP:-}" ]; then
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$KAVLO_SOAK_WRAP" "$helper" >"$work/wrapped-helper"
  chmod +x "$work/wrapped-helper"
  helper="$work/wrapped-helper"
fi
echo "--- soak: two 1080p decks, $rate random commands a second, $minutes min"
python3 "$repo/bench/reliability/soak/soak_driver.py" "$helper" "$work/a.mp4" "$work/b.mp4" \
  --minutes "$minutes" --rate "$rate" --samples-out "${KAVLO_SOAK_SAMPLES:-$work/samples.txt}"
