#!/usr/bin/env bash
# Builds (if needed) and runs the FFmpeg playback benchmark, printing its figures:
#   bench/output/ffmpeg/run.sh [SECONDS]      (build directory: $KAVLO_BUILD_DIR, default build/)
# Makes two 1920x1080 30 fps H.264 clips with a 2 s GOP, plays them on two decks crossfading
# every 4 s at a 60 Hz refresh, then decodes one clip alone with `ffmpeg -benchmark` beside it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
build=${KAVLO_BUILD_DIR:-$repo/build}
seconds=${1:-60}
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j6 --target kavlo_ffmpeg_playback_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-ffmpeg-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
encode() {  # source, output
  ffmpeg -nostdin -v error -y -f lavfi -i "$1" -t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
    -x264-params keyint=60:min-keyint=60:scenecut=0 "$2"
}
encode "testsrc2=size=1920x1080:rate=30" "$work/a.mp4"
encode "testsrc=size=1920x1080:rate=30,hue=h=120" "$work/b.mp4"
echo "--- two decks, crossfade every 4 s, ${seconds} s, loops starting mid-GOP (1.0 s)"
"$build/bench/kavlo_ffmpeg_playback_bench" "$work/a.mp4" "$work/b.mp4" "$seconds" 1.0 | tee "$work/figures.txt"
echo "--- the same with loops starting on a keyframe (2.0 s)"
"$build/bench/kavlo_ffmpeg_playback_bench" "$work/a.mp4" "$work/b.mp4" "$seconds" 2.0
echo "--- ffmpeg -benchmark decoding the same clip (10 s of video) alone, same thread count"
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
line=$(ffmpeg -nostdin -benchmark -threads "$threads" -i "$work/a.mp4" -f null - 2>&1 | grep 'bench: utime' | tail -1)
echo "$line"
utime=$(sed -E 's/.*utime=([0-9.]+)s.*/\1/' <<<"$line")
stime=$(sed -E 's/.*stime=([0-9.]+)s.*/\1/' <<<"$line")
alone=$(awk -v u="$utime" -v s="$stime" 'BEGIN{printf "%.3f", (u+s)/10}')
ours=$(sed -nE 's/.*: ([0-9.]+) cpu-s per deck-second/\1/p' "$work/figures.txt")
echo "ffmpeg alone: $alone cpu-s per second of video"
echo "cpu per deck against ffmpeg alone: $(awk -v o="$ours" -v a="$alone" 'BEGIN{printf "%.2f", o/a}') x"
