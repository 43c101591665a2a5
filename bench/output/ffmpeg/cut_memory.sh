#!/usr/bin/env bash
# Peak memory of kavlo-native-output-helper during series of cuts on the screen: the screen
# benchmark's five cut kinds (prepared clip starting on a keyframe and mid-GOP, the same cued, and
# clips shown before), each a fresh helper, while a watcher reads every helper process's VmHWM
# every 0.2 s:
#   bench/output/ffmpeg/cut_memory.sh HELPER CLIP_1 CLIP_2 [LINKS]
# LINKS (default 4) hard links of each clip per kind, so that every cut shows a path for the first
# time (2 x LINKS cuts a kind). Needs the build's kavlo_output_screen_bench next to HELPER's build
# ($KAVLO_BUILD_DIR, default build/) and Xvfb. Prints one line per kind: the peak VmHWM and the
# screen benchmark's own line for it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
helper=${1:?usage: cut_memory.sh HELPER CLIP_1 CLIP_2 [LINKS]}
clip1=${2:?}
clip2=${3:?}
links=${4:-4}
bench=${KAVLO_BUILD_DIR:-$repo/build}/bench/kavlo_output_screen_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-cut-memory-XXXXXX")
watcher=
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  "$repo/scripts/xvfb-stop.sh" "$work/xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
DISPLAY=$("$repo/scripts/xvfb-start.sh" "$work/xvfb" 1920x1080)
export DISPLAY
export KAVLO_BENCH_XSERVER_PID
KAVLO_BENCH_XSERVER_PID=$(cat "$work/xvfb/xvfb.pid")

# watch FILE: VmHWM in kB of every process running HELPER, one line a sample, until killed.
watch() {
  local pid exe target
  target=$(readlink -f "$helper")
  while sleep 0.2; do
    for pid in /proc/[0-9]*; do
      exe=$(readlink "$pid/exe" 2>/dev/null) || continue
      [ "$exe" = "$target" ] || continue
      awk '/^VmHWM/ {print $2}' "$pid/status" 2>/dev/null || true
    done
  done >>"$1"
}

echo "=== cut memory on $(nproc) cores, load: $(uptime | sed 's/.*load average: //')"
for kind in kf mid kf-cued mid-cued before; do
  start=$([[ $kind == kf* ]] && echo 2.0 || echo 1.0)
  cued=()
  [[ $kind == *-cued ]] && cued=(--cued)
  numbered=()
  for i in $(seq "$links"); do
    if [ "$kind" = before ]; then
      numbered+=("1:$clip1" "2:$clip2")
    else
      ln -f "$clip1" "$work/1-$kind-$i.mp4"
      ln -f "$clip2" "$work/2-$kind-$i.mp4"
      numbered+=("1:$work/1-$kind-$i.mp4" "2:$work/2-$kind-$i.mp4")
    fi
  done
  [ "$kind" = before ] && numbered+=("1:$clip1" "2:$clip2")
  : >"$work/hwm-$kind.txt"
  watch "$work/hwm-$kind.txt" &
  watcher=$!
  "$bench" "$helper" cuts "${cued[@]}" "$start" "${numbered[@]}" >"$work/$kind.txt" 2>&1 || true
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  watcher=
  peak=$(sort -n "$work/hwm-$kind.txt" | tail -1)
  line=$(grep -m1 "$([ "$kind" = before ] && echo 'shown before' || echo 'first showing')" \
    "$work/$kind.txt" || echo "no result")
  printf '%-9s peak VmHWM %s MB | %s\n' "$kind" "$((${peak:-0} / 1024))" "$line"
done
echo "=== load at the end: $(uptime | sed 's/.*load average: //')"
