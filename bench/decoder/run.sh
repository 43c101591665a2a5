#!/usr/bin/env bash
# Builds (if needed) and runs the decoder thread-settings benchmark, printing its figures:
#   bench/decoder/run.sh [ROUNDS] [PACED_ROUNDS]   (defaults 5 and 1; build directory:
#                                                   $KAVLO_BUILD_DIR, default build/)
# Two 1920x1080 30 fps H.264 clips of different make: the first (the playback benchmark's kind of
# clip: a test pattern, veryfast preset, 2 s GOP) is the one a setting is chosen on, the second
# (a noisy picture, medium preset, 1 s GOP) checks the choice on a clip it was not chosen on.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${KAVLO_BUILD_DIR:-$repo/build}
rounds=${1:-5}
paced_rounds=${2:-1}
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j4 --target kavlo_decoder_threads_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-decoder-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" -t 10 -c:v libx264 \
  -preset veryfast -pix_fmt yuv420p -x264-params keyint=60:min-keyint=60:scenecut=0 "$work/tune.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=1920x1080:rate=30,noise=alls=12:allf=t" \
  -t 6 -c:v libx264 -preset medium -crf 20 -pix_fmt yuv420p \
  -x264-params keyint=30:min-keyint=30:scenecut=0 "$work/check.mp4"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "--- chosen on:"
"$build/bench/kavlo_decoder_threads_bench" "$work/tune.mp4" "$rounds"
echo "--- checked on:"
"$build/bench/kavlo_decoder_threads_bench" "$work/check.mp4" "$rounds"
echo "--- at the clip's own rate:"
"$build/bench/kavlo_decoder_threads_bench" "$work/tune.mp4" "$paced_rounds" paced
"$build/bench/kavlo_decoder_threads_bench" "$work/check.mp4" "$paced_rounds" paced
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
