#!/usr/bin/env bash
# CPU and memory of kavlo-native-output-helper playing full screen on the X server at $DISPLAY,
# side by side with `ffmpeg` decoding the same clips alone at real time and with mpv (--vo=x11,
# software decoding and drawing) on the same server:
#   bench/output/helper/cpu.sh HELPER CLIP_1 CLIP_2 [WINDOW_SECONDS [REPEATS [THREADS]]]
# (defaults 10 s, 3 repeats, min(cores, 4) decoder threads, as the helper uses per deck).
# Cases, each run REPEATS times in turn (a fresh process each time):
#   helper-1   one deck looping CLIP_1 (the whole clip)
#   helper-2   both decks, CLIP_1 and CLIP_2, crossfading all the time (a new crossfade between
#              0.2 and 0.8 every 4 s, 3 s long); both clips prepared before they are shown; after
#              the window a third clip is prepared too (for the memory figures)
#   ffmpeg-1   ffmpeg -re decoding CLIP_1 in a loop, -threads THREADS, to the null muxer
#   ffmpeg-2   one ffmpeg decoding both clips so
#   mpv-1      mpv --vo=x11 --hwdec=no --fs looping CLIP_1
#   mpv-2      two such mpv, CLIP_1 and CLIP_2
#   base-1, base-2  helper-1 and helper-2 with the helper at $KAVLO_BENCH_BASE_HELPER (another
#              build, e.g. before a change), run in the same turns when that is set
# $KAVLO_BENCH_CPU_CASES (space-separated) runs only those cases.
# A process's CPU is utime + stime of /proc/PID/stat (every thread, the software GL renderer's
# included) over WINDOW_SECONDS after a 3 s warm-up, divided by the wall time: cores. The X
# server's CPU over the same window is printed beside it, and the part of the process's CPU spent
# in the software GL rasteriser's threads (llvmpipe; none for ffmpeg and mpv --vo=x11). Prints
# one line per case (median and every run), then the helper's peak memory, then "figure" lines
# that bench/output/run.sh reads.
set -euo pipefail
helper=${1:?usage: cpu.sh HELPER CLIP_1 CLIP_2 [WINDOW_SECONDS [REPEATS [THREADS]]]}
clip1=${2:?}
clip2=${3:?}
window=${4:-10}
repeats=${5:-3}
threads=${6:-$(($(nproc) < 4 ? $(nproc) : 4))}
warmup=3
tick=$(getconf CLK_TCK)
xserver_pid=${KAVLO_BENCH_XSERVER_PID:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-output-cpu-XXXXXX")
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  exec 3>&- 2>/dev/null || true
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The ticks of the software GL rasteriser's threads of process $1 (those named llvmpipe-N).
gl_ticks_of() {
  local task total=0
  for task in /proc/"$1"/task/*; do
    [[ $(cat "$task/comm" 2>/dev/null) == llvmpipe-* ]] || continue
    total=$((total + $(ticks_of "${task#/proc/}")))
  done
  echo "$total"
}
per_second() {  # TICKS_AFTER TICKS_BEFORE START END: cores
  awk -v a="$1" -v b="$2" -v t="$tick" -v s="$3" -v e="$4" 'BEGIN {printf "%.3f", (a - b) / t / (e - s)}'
}
# measure PID...: CPU of the processes over the window, in cores (cores), the X server's (xcores)
# and that of the first process's software GL rasteriser threads (glcores).
measure() {
  local before=0 after=0 xbefore=0 xafter=0 glbefore glafter pid start end
  sleep "$warmup"
  for pid in "$@"; do before=$((before + $(ticks_of "$pid"))); done
  [ -n "$xserver_pid" ] && xbefore=$(ticks_of "$xserver_pid")
  glbefore=$(gl_ticks_of "$1")
  start=$(date +%s.%N)
  sleep "$window"
  for pid in "$@"; do
    kill -0 "$pid" 2>/dev/null || { echo "process $pid ended during the window" >&2; return 1; }
    after=$((after + $(ticks_of "$pid")))
  done
  [ -n "$xserver_pid" ] && xafter=$(ticks_of "$xserver_pid")
  glafter=$(gl_ticks_of "$1")
  end=$(date +%s.%N)
  cores=$(per_second "$after" "$before" "$start" "$end")
  xcores=$(per_second "$xafter" "$xbefore" "$start" "$end")
  glcores=$(per_second "$glafter" "$glbefore" "$start" "$end")
}

send() { printf '%s\n' "$1" >&3; }
wait_event() {  # PATTERN [SECONDS]: waits until the helper's output holds PATTERN
  for _ in $(seq $((${2:-10} * 20))); do
    grep -q "$1" "$work/helper.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no $1 from the helper: $(tail -c 400 "$work/helper.out")" >&2
  return 1
}
layer() { printf '{"path":"%s","startSeconds":0,"endSeconds":%s}' "$1" "$2"; }
duration_of() {
  ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"
}
d1=$(duration_of "$clip1")
d2=$(duration_of "$clip2")

start_helper() {
  rm -f "$work/in"
  mkfifo "$work/in"
  # The decoder log (a helper that has one) says whether the helper decodes in software.
  KAVLO_NATIVE_DECODER_LOG=1 "$helper" --fullscreen <"$work/in" >"$work/helper.out" \
    2>>"$work/helper.err" &
  helper_pid=$!
  pids+=("$helper_pid")
  exec 3>"$work/in"
  wait_event '"ready"' 20
}
stop_helper() {
  send '{"type":"close"}' || true
  exec 3>&-
  for _ in $(seq 50); do kill -0 "$helper_pid" 2>/dev/null || break; sleep 0.1; done
  stop_all
}

run_case() {  # CASE: sets cores, xcores (and memory figures for helper-2)
  local helper=$helper
  case $1 in
    base-1 | base-2) helper=$KAVLO_BENCH_BASE_HELPER ;;
  esac
  case $1 in
    helper-1 | base-1)
      start_helper
      send "{\"type\":\"prepare\",\"path\":\"$clip1\"}"
      wait_event '"prepared","message"'
      send "{\"type\":\"state\",\"layers\":{\"A\":$(layer "$clip1" "$d1")},\"crossfade\":0,\"playing\":true}"
      measure "$helper_pid"
      stop_helper
      ;;
    helper-2 | base-2)
      start_helper
      send "{\"type\":\"prepare\",\"path\":\"$clip1\"}"
      wait_event "\"prepared\",\"message\":\"\",\"path\":\"$clip1\""
      send "{\"type\":\"state\",\"layers\":{\"A\":$(layer "$clip1" "$d1")},\"crossfade\":0,\"playing\":true}"
      send "{\"type\":\"prepare\",\"path\":\"$clip2\"}"
      wait_event "\"prepared\",\"message\":\"\",\"path\":\"$clip2\""
      local both fade=0.8
      both="\"layers\":{\"A\":$(layer "$clip1" "$d1"),\"B\":$(layer "$clip2" "$d2")}"
      send "{\"type\":\"state\",$both,\"crossfade\":0.5,\"transitionMs\":1000,\"playing\":true}"
      (
        while sleep 4; do
          printf '{"type":"state",%s,"crossfade":%s,"transitionMs":3000,"playing":true}\n' \
            "$both" "$fade" >&3 || exit 0
          if [ "$fade" = 0.8 ]; then fade=0.2; else fade=0.8; fi
        done
      ) &
      pids+=($!)
      measure "$helper_pid"
      hwm_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$helper_pid/status")
      anon_kb=$(awk '/^RssAnon/ {print $2}' "/proc/$helper_pid/status")
      # A third clip prepared while both decks play (a path not seen before: a new link).
      third=$work/third-$RANDOM$RANDOM.mp4
      ln -s "$clip1" "$third"
      send "{\"type\":\"prepare\",\"path\":\"$third\"}"
      wait_event "\"prepared\",\"message\":\"\",\"path\":\"$third\""
      sleep 1.5
      hwm3_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$helper_pid/status")
      anon3_kb=$(awk '/^RssAnon/ {print $2}' "/proc/$helper_pid/status")
      stop_helper
      ;;
    ffmpeg-1)
      ffmpeg -nostdin -v error -re -stream_loop -1 -threads "$threads" -i "$clip1" -map 0:v \
        -f null - &
      pids+=($!)
      measure "${pids[@]}"
      stop_all
      ;;
    ffmpeg-2)
      ffmpeg -nostdin -v error -re -stream_loop -1 -threads "$threads" -i "$clip1" \
        -re -stream_loop -1 -threads "$threads" -i "$clip2" \
        -map 0:v -f null - -map 1:v -f null - &
      pids+=($!)
      measure "${pids[@]}"
      stop_all
      ;;
    mpv-1 | mpv-2)
      local clip clips=("$clip1")
      [ "$1" = mpv-2 ] && clips+=("$clip2")
      for clip in "${clips[@]}"; do
        mpv --no-config --really-quiet --vo=x11 --hwdec=no --fs --loop-file=inf --no-audio \
          --vd-lavc-threads="$threads" --input-terminal=no "$clip" </dev/null >/dev/null 2>&1 &
        pids+=($!)
      done
      measure "${pids[@]}"
      stop_all
      ;;
  esac
}

cases=(helper-1 ffmpeg-1 mpv-1 helper-2 ffmpeg-2 mpv-2)
if [ -n "${KAVLO_BENCH_BASE_HELPER:-}" ]; then
  cases=(base-1 helper-1 ffmpeg-1 mpv-1 base-2 helper-2 ffmpeg-2 mpv-2)
fi
if [ -n "${KAVLO_BENCH_CPU_CASES:-}" ]; then
  read -ra cases <<<"$KAVLO_BENCH_CPU_CASES"
fi
declare -A runs xruns glruns
hwms=() anons=() hwms3=() anons3=()
for _ in $(seq "$repeats"); do
  for c in "${cases[@]}"; do
    run_case "$c"
    runs[$c]+="$cores "
    xruns[$c]+="$xcores "
    glruns[$c]+="$glcores "
    if [ "$c" = helper-2 ]; then
      hwms+=("$hwm_kb")
      anons+=("$anon_kb")
      hwms3+=("$hwm3_kb")
      anons3+=("$anon3_kb")
    fi
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for c in "${cases[@]}"; do
  # shellcheck disable=SC2086
  m=$(median ${runs[$c]})
  # shellcheck disable=SC2086
  x=$(median ${xruns[$c]})
  # shellcheck disable=SC2086
  g=$(median ${glruns[$c]})
  printf 'cpu %-9s median %s cores (runs: %s), of which software GL threads %s; X server %s\n' \
    "$c" "$m" "${runs[$c]% }" "$g" "$x"
  echo "figure cpu-$c $m"
done
if [ -s "$work/helper.err" ]; then
  echo "the helper's decoder log: $(sort "$work/helper.err" | uniq -c | sort -rn | head -3 | tr -s ' ' | tr '\n' ';')"
fi
[ ${#hwms[@]} -gt 0 ] || exit 0
hwm=$(median "${hwms[@]}")
anon=$(median "${anons[@]}")
echo "memory helper-2 (two decks of prepared 1080p clips): VmHWM median $((hwm / 1024)) MB (runs: $(printf '%s ' "${hwms[@]}" | awk '{for (i = 1; i <= NF; i++) printf "%d ", $i / 1024}')MB), RssAnon $((anon / 1024)) MB at the end"
echo "figure memory-hwm-mb $((hwm / 1024))"
echo "figure memory-anon-mb $((anon / 1024))"
hwm3=$(median "${hwms3[@]}")
anon3=$(median "${anons3[@]}")
echo "memory helper-2 with a third clip prepared: VmHWM median $((hwm3 / 1024)) MB, RssAnon $((anon3 / 1024)) MB"
echo "figure memory3-hwm-mb $((hwm3 / 1024))"
echo "figure memory3-anon-mb $((anon3 / 1024))"
