#!/usr/bin/env bash
# The output helper's playback goals, measured and printed side by side with each goal:
#   bench/output/run.sh [--quick] [--sets LIST] [--parts LIST]
#     --sets   clip sets, comma-separated (default bars,life):
#                bars  test bars and a moving pattern, light to decode (about 6 Mbit/s)
#                life  a game of life in colour, much harder (about 35 Mbit/s)
#                720p  the bars clips at 1280x720, so that the helper scales every frame to
#                      the 1920x1080 screen (for the cpu part; not in the default list)
#     --parts  comma-separated (default cuts,screen,seams,cpu):
#                cuts    in the FFmpeg backend at a 60 Hz refresh: refreshes from a cut to a
#                        prepared clip to its first picture, segment starting on a keyframe
#                        (2.0 s) and mid-GOP (1.0 s), the same for a clip also cued before the
#                        cut (named on the hidden deck), and to a clip shown before
#                screen  the same cuts in the real helper, full screen under a private Xvfb, read
#                        back from the screen
#                seams   refreshes showing a frame past the segment end, per loop seam, loops
#                        from a keyframe and from mid-GOP, in the backend and on the screen
#                cpu     CPU of one deck and of two crossfading decks of the real helper against
#                        ffmpeg decoding the same clips alone at real time and against mpv
#                        (--vo=x11) on the same Xvfb, and the helper's peak memory
#     --quick  fewer cuts, shorter windows and runs (for a quick look, not for the figures)
# With $KAVLO_BENCH_BASE_HELPER naming another build of the helper (e.g. before a change), the cpu
# part runs it too, in the same turns, as cases base-1 and base-2.
# Build directory: $KAVLO_BUILD_DIR (default build/). Clips are made with ffmpeg (1920x1080 but
# for the 720p set, 30 fps, H.264, 2 s GOP, 10 s) in $KAVLO_BENCH_CLIP_DIR when set (kept there and reused), else
# in a scratch folder. Every clip carries a bar code in its top-left corner (its frame number and
# clip number) that the screen benchmark reads. mpv is installed with apt-get when missing (as
# root; otherwise the mpv figures are left out).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${KAVLO_BUILD_DIR:-$repo/build}
sets=bars,life
parts=cuts,screen,seams,cpu
quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --sets) sets=${2:?}; shift ;;
    --parts) parts=${2:?}; shift ;;
    *) echo "usage: bench/output/run.sh [--quick] [--sets LIST] [--parts LIST]" >&2; exit 2 ;;
  esac
  shift
done
has_part() { [[ ",$parts," == *",$1,"* ]]; }
if [ "$quick" = 1 ]; then
  links=4 loop_seconds=12 playback_seconds=20 cpu_window=6 cpu_repeats=2
else
  links=10 loop_seconds=30 playback_seconds=40 cpu_window=10 cpu_repeats=3
fi

cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j4 --target kavlo-native-output-helper kavlo_ffmpeg_playback_bench \
  kavlo_ffmpeg_first_frame_bench kavlo_output_screen_bench >/dev/null
helper=$build/bin/kavlo-native-output-helper

if has_part cpu && ! command -v mpv >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    echo "--- installing mpv for the CPU comparison"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q mpv >/dev/null ||
      echo "mpv could not be installed: its figures are left out" >&2
  else
    echo "mpv is missing and this is not root: its figures are left out" >&2
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-output-bench-XXXXXX")
clips=${KAVLO_BENCH_CLIP_DIR:-$work/clips}
mkdir -p "$clips"
cleanup() {
  "$repo/scripts/xvfb-stop.sh" "$work/xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# make_clip FILE NUMBER SOURCE: 10 s of SOURCE (a lavfi graph) with the bar code on top.
make_clip() {
  [ -s "$1" ] && return 0
  local bar="color=black:size=1152x64:rate=30,format=yuv420p,geq=lum='if(bitand(N+1024*$2,pow(2,floor(X/96))),235,16)':cb=128:cr=128"
  ffmpeg -nostdin -v error -y -filter_complex "$3[bg];${bar}[bar];[bg][bar]overlay=0:0:shortest=1" \
    -t 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
    -x264-params keyint=60:min-keyint=60:scenecut=0 "$1.part.mp4"
  mv "$1.part.mp4" "$1"
}
source_of() {  # SET NUMBER
  case $1-$2 in
    bars-1) echo "testsrc2=size=1920x1080:rate=30" ;;
    bars-2) echo "testsrc=size=1920x1080:rate=30,hue=h=120" ;;
    life-1) echo "life=size=1920x1080:rate=30:ratio=0.1:mold=40:seed=1:life_color=#ffcc33:death_color=#2040a0:mold_color=#301040" ;;
    life-2) echo "life=size=1920x1080:rate=30:ratio=0.12:mold=20:seed=2:life_color=#33ffcc:death_color=#a02040:mold_color=#103040" ;;
    720p-1) echo "testsrc2=size=1280x720:rate=30" ;;
    720p-2) echo "testsrc=size=1280x720:rate=30,hue=h=120" ;;
    *) return 1 ;;
  esac
}

DISPLAY=$("$repo/scripts/xvfb-start.sh" "$work/xvfb" 1920x1080)
export DISPLAY
export KAVLO_BENCH_XSERVER_PID
KAVLO_BENCH_XSERVER_PID=$(cat "$work/xvfb/xvfb.pid")

echo "=== bench/output on $(nproc) cores, load: $(uptime | sed 's/.*load average: //')"
summary=()
# row SET FIGURE MEASURED VALUE OP GOAL: a summary line; the goal is met when VALUE OP GOAL.
row() {
  local met
  met=$(awk -v v="$4" -v op="$5" -v g="$6" 'BEGIN {
    ok = (op == "<=") ? v <= g : (op == "<") ? v < g : v == g
    print (v == "" || v < 0) ? "?" : ok ? "yes" : "NO" }')
  summary+=("$(printf '%-5s %-74s %-18s %-8s %s' "$1" "$2" "$3" "$5 $6" "$met")")
}
row_info() { summary+=("$(printf '%-5s %-74s %-18s' "$1" "$2" "$3")"); }
# field LINE WORD: the number after WORD in LINE
field() { grep -oP -m1 "\Q$2\E \K[-0-9.]+" <<<"$1" | head -1 || true; }
cut_label() {  # WHERE KIND
  case $2 in
    kf) echo "$1 cut, prepared clip, keyframe start" ;;
    mid) echo "$1 cut, prepared clip, mid-GOP start" ;;
    kf-cued) echo "$1 cut, prepared and cued clip, keyframe start" ;;
    mid-cued) echo "$1 cut, prepared and cued clip, mid-GOP start" ;;
    before) echo "$1 cut, clip shown before, mid-GOP" ;;
  esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0 && a != "") printf "%.2f", a / b; else print -1}'; }

# fresh_for NAME: distinct paths (hard links) of the set's two clips, alternating, one per cut, so
# that every cut shows a path for the first time; in fresh (paths) and numbered (NUMBER:PATH).
fresh_for() {
  local i n path
  fresh=() numbered=()
  for i in $(seq "$links"); do
    for n in 1 2; do
      path=$work/$set/$set-$n-$1-$i.mp4
      ln -f "$clips/$set-$n.mp4" "$path"
      fresh+=("$path")
      numbered+=("$n:$path")
    done
  done
}
# show COMMAND...: runs it, prints its output and keeps it in $work/out.txt.
show() {
  "$@" >"$work/out.txt"
  cat "$work/out.txt"
}
picked() { grep -m1 "$1" "$work/out.txt" || true; }

# cut_rows WHERE: cuts to a prepared clip starting on a keyframe (2.0 s) and mid-GOP (1.0 s), the
# same with the clip cued (named on the hidden deck by a state command right after its "prepare"),
# and cuts to clips shown before, in the backend or on the screen; adds their summary rows.
cut_rows() {
  local kind start line what cued
  for kind in kf mid kf-cued mid-cued before; do
    start=$([[ $kind == kf* ]] && echo 2.0 || echo 1.0)
    cued=()
    [[ $kind == *-cued ]] && cued=(--cued)
    if [ "$kind" = before ]; then
      fresh=("${again[@]}") numbered=("${again_numbered[@]}")
    else
      fresh_for "$kind-$1"
    fi
    if [ "$1" = backend ]; then
      show "$build/bench/kavlo_ffmpeg_first_frame_bench" "${cued[@]}" "$start" "${fresh[@]}"
    else
      show "$build/bench/kavlo_output_screen_bench" "$helper" cuts "${cued[@]}" "$start" \
        "${numbered[@]}"
    fi
    line=$(picked "$([ "$kind" = before ] && echo 'shown before' || echo 'first showing')")
    what=$(cut_label "$1" "$kind")
    row "$set" "$what: refreshes median (p95)" "$(field "$line" median) ($(field "$line" p95))" \
      "$(field "$line" median)" "<=" 2
    row "$set" "$what: pictures before start" "$(field "$line" 'before the start')" \
      "$(field "$line" 'before the start')" "==" 0
    if [ "$1" = screen ]; then
      row_info "$set" "$what: cuts through black" "$(field "$line" 'black before it') of $(field "$line" 'over')"
    fi
  done
}

IFS=, read -ra set_list <<<"$sets"
for set in "${set_list[@]}"; do
  source_of "$set" 1 >/dev/null || { echo "unknown clip set $set" >&2; exit 2; }
  make_clip "$clips/$set-1.mp4" 1 "$(source_of "$set" 1)"
  make_clip "$clips/$set-2.mp4" 2 "$(source_of "$set" 2)"
  c1=$clips/$set-1.mp4
  c2=$clips/$set-2.mp4
  mkdir -p "$work/$set"
  again=() again_numbered=()
  for i in $(seq $((links + 1))); do
    again+=("$c1" "$c2")
    again_numbered+=("1:$c1" "2:$c2")
  done
  echo "=== clip set $set: $(du -m "$c1" | cut -f1) MB and $(du -m "$c2" | cut -f1) MB"

  if has_part cuts; then
    echo "--- cuts in the FFmpeg backend (60 Hz refresh)"
    cut_rows backend
  fi

  if has_part screen; then
    echo "--- cuts in kavlo-native-output-helper under Xvfb, read from the screen"
    cut_rows screen
  fi

  if has_part seams; then
    echo "--- loop seams: two crossfading decks in the FFmpeg backend, then one deck on the screen"
    for start in 2.0 1.0; do
      kind=$([ "$start" = 2.0 ] && echo keyframe || echo mid-GOP)
      show "$build/bench/kavlo_ffmpeg_playback_bench" "$c1" "$c2" "$playback_seconds" "$start"
      line=$(picked 'loop seams')
      seams=$(field "$line" 'loop seams:')
      past=$(field "$line" 'past the segment end:')
      per=$(ratio "$past" "$seams")
      row "$set" "backend seams, $kind loop: refreshes past the end per seam" \
        "$per ($past/$seams)" "$per" "==" 0
      end=$(awk -v s="$start" 'BEGIN {printf "%.1f", s + 2}')
      show "$build/bench/kavlo_output_screen_bench" "$helper" loop "$start" "$end" "$loop_seconds" "$c1"
      line=$(picked 'seams')
      seams=$(sed -nE 's/.*: ([0-9]+) seams,.*/\1/p' <<<"$line")
      past=$(sed -nE 's/.*\(([0-9]+) refreshes in all.*/\1/p' <<<"$line")
      per=$(ratio "$past" "$seams")
      row "$set" "screen seams, $kind loop: refreshes past the end per seam" \
        "$per ($past/$seams)" "$per" "==" 0
    done
  fi

  if has_part cpu; then
    echo "--- CPU and memory under Xvfb, ${cpu_repeats} runs of ${cpu_window} s each"
    show "$repo/bench/output/helper/cpu.sh" "$helper" "$c1" "$c2" "$cpu_window" "$cpu_repeats"
    fig() { sed -nE "s/^figure $1 ([-0-9.]+)$/\1/p" "$work/out.txt"; }
    for n in 1 2; do
      what=$([ $n = 1 ] && echo "one deck" || echo "two crossfading decks")
      h=$(fig "cpu-helper-$n") f=$(fig "cpu-ffmpeg-$n") m=$(fig "cpu-mpv-$n")
      r=$(ratio "$h" "$m")
      row "$set" "cpu $what: helper / mpv --vo=x11 ($h / $m cores)" "$r x" "$r" "<=" 1.0
      r=$(ratio "$h" "$f")
      row "$set" "cpu $what: helper / ffmpeg -re alone ($h / $f cores)" "$r x" "$r" "<=" 1.3
    done
    hwm=$(fig memory-hwm-mb)
    row "$set" "memory, two decks of prepared clips: VmHWM" "$hwm MB" "$hwm" "<" 450
    row_info "$set" "memory, two decks of prepared clips: RssAnon at the end" "$(fig memory-anon-mb) MB"
    hwm=$(fig memory3-hwm-mb)
    row "$set" "memory, the same and a third clip prepared: VmHWM" "$hwm MB" "$hwm" "<" 450
    row_info "$set" "memory, the same and a third clip prepared: RssAnon" "$(fig memory3-anon-mb) MB"
  fi
done

echo
echo "=== summary (load at the end: $(uptime | sed 's/.*load average: //'))"
printf '%-5s %-74s %-18s %-8s %s\n' set figure measured goal met
printf '%s\n' "${summary[@]}"
