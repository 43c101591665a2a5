#!/usr/bin/env bash
# Whether preparing a clip disturbs the decks that play meanwhile:
#   bench/output/ffmpeg/prepare_while_playing.sh HELPER CLIP_1 CLIP_2 [SECONDS] [ROUNDS]
# Runs HELPER full screen on $DISPLAY with both decks playing (CLIP_1 and CLIP_2 at crossfade 0.5,
# frame probe on), then alternates windows of SECONDS (default 9): a quiet one, and one in which a
# new clip (a link to CLIP_1 not seen before, so that it is prepared from nothing) is prepared every
# 3 s. Prints, per kind of window, the sums of the decks' cadence figures: refreshes, stalls, frames
# skipped at the display link and frames the player dropped.
set -euo pipefail
helper=${1:?usage: prepare_while_playing.sh HELPER CLIP_1 CLIP_2 [SECONDS] [ROUNDS]}
clip1=${2:?}
clip2=${3:?}
window=${4:-9}
rounds=${5:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-prepare-while-playing-XXXXXX")
helper_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

send() { printf '%s\n' "$1" >&3; }
wait_event() {
  for _ in $(seq 200); do
    grep -q "$1" "$work/out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no $1 from the helper" >&2
  return 1
}
duration_of() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1"; }
layer() { printf '{"path":"%s","startSeconds":0,"endSeconds":%s}' "$1" "$(duration_of "$1")"; }

mkfifo "$work/in"
KAVLO_NATIVE_FRAME_PROBE=1 "$helper" --fullscreen <"$work/in" >"$work/out" 2>/dev/null &
helper_pid=$!
exec 3>"$work/in"
send "{\"type\":\"prepare\",\"path\":\"$clip1\"}"
wait_event "\"prepared\",\"message\":\"\",\"path\":\"$clip1\""
send "{\"type\":\"prepare\",\"path\":\"$clip2\"}"
wait_event "\"prepared\",\"message\":\"\",\"path\":\"$clip2\""
send "{\"type\":\"state\",\"layers\":{\"A\":$(layer "$clip1"),\"B\":$(layer "$clip2")},\"crossfade\":0.5,\"playing\":true}"
sleep 4

# sums LINE_FROM: the cadence figures of the reports after output line LINE_FROM.
sums() {
  tail -n +"$(($1 + 1))" "$work/out" | grep '"event":"cadence"' |
    sed -E 's/.*"displayCallbacks":([0-9]+).*"networkAccessLogDroppedFrames":(-?[0-9]+).*"stalls":([0-9]+).*"videoOutputCfrFramesSkipped":(-?[0-9]+).*/\1 \3 \4 \2/' |
    awk '{r += $1; s += $2; k += $3; d += ($4 > 0 ? $4 : 0)} END {printf "%d %d %d %d\n", r, s, k, d}'
}
declare -A total
for kind in quiet preparing; do total[$kind]="0 0 0 0"; done
add() { read -r a b c d <<<"${total[$1]}"; read -r e f g h <<<"$2"; total[$1]="$((a + e)) $((b + f)) $((c + g)) $((d + h))"; }
for round in $(seq "$rounds"); do
  for kind in quiet preparing; do
    from=$(wc -l <"$work/out")
    if [ "$kind" = preparing ]; then
      for n in $(seq $((window / 3))); do
        link=$work/third-$round-$n.mp4
        ln -s "$clip1" "$link"
        send "{\"type\":\"prepare\",\"path\":\"$link\"}"
        sleep 3
      done
    else
      sleep "$window"
    fi
    sleep 0.2
    add "$kind" "$(sums "$from")"
  done
done
for kind in quiet preparing; do
  read -r r s k d <<<"${total[$kind]}"
  echo "$kind windows ($rounds x $window s): refreshes $r, stalls $s, frames skipped at the display link $k, frames dropped $d"
done
