#!/usr/bin/env bash
# Killed and concurrent catalog writers, against the real kavlo-recognition-catalog:
#   (a) `add` killed (SIGKILL) at random moments of its run (two kills in three), and at its end
#       (one in three: within a tenth of an add's duration after it printed its last track, while
#       it closes the catalog); after each kill read-only readers (list, info, and every tenth time match) must
#       open the catalog, and every track the killed `add` had printed as added must be listed;
#   (b) two `add`s started at once on one catalog (new and existing), both must store their tracks.
# Prints the figures with their goals; exits 1 when a goal is missed. Takes a few minutes.
#
#   bench/reliability/catalog/run.sh
# Environment: KAVLO_BUILD_DIR (default build), CATALOG_KILLS (default 300), CATALOG_PAIRS
# (default 40).
set -euo pipefail
cd "$(dirname "$0")/../../.."
tool="${KAVLO_BUILD_DIR:-build}/bin/kavlo-recognition-catalog"
kills="${CATALOG_KILLS:-300}"
pairs="${CATALOG_PAIRS:-40}"
if [ ! -x "$tool" ]; then
  echo "catalog: $tool is not built" >&2
  exit 1
fi
command -v sox >/dev/null || { echo "catalog: needs sox" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/kavlo-catalog-reliability-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Six different 3-second tunes: a chord of swept tones over a little noise each.
for i in 1 2 3 4 5 6; do
  sox -n -r 22050 -c 1 "$work/tune$i.wav" synth 3 sine $((180 * i))-$((700 + 150 * i)) \
    sine $((260 + 90 * i))-$((1500 - 70 * i)) pinknoise vol 0.4 2>/dev/null
done
tunes=("$work"/tune?.wav)

now() { date +%s.%N; }
# Sources (absolute paths) of the lines an add printed.
sources_of() { grep -o '"sourceFile":"[^"]*"' "$1" | sed 's/^"sourceFile":"//; s/"$//' || true; }

# How long a whole add of the six tunes takes here (median of 5), to aim the kills.
durations=()
for run in 1 2 3 4 5; do
  rm -f "$work/timing.sqlite"*
  start=$(now)
  "$tool" --catalog "$work/timing.sqlite" add "${tunes[@]}" >/dev/null 2>&1
  durations+=("$(echo "$(now) - $start" | bc -l)")
done
add_seconds=$(printf '%s\n' "${durations[@]}" | sort -g | sed -n 3p)
printf 'add of %d tunes (3 s each): %.3f s (median of 5)\n' ${#tunes[@]} "$add_seconds"

# (a) Killed adds. Each add stores new source files (hard links with new names), so every
# reported track must appear in the catalog; the catalog starts anew every 50 kills.
catalog="$work/killed.sqlite"
unreadable=0
lost=0
reported=0
ended_first=0
failed_adds=0
hot_journals=0
aimed_late=0
for ((k = 1; k <= kills; ++k)); do
  if ((k % 50 == 1)); then rm -f "$catalog"*; fi
  files=()
  for ((t = 0; t < ${#tunes[@]}; ++t)); do
    ln -f "${tunes[t]}" "$work/k$k-$t.wav"
    files+=("$work/k$k-$t.wav")
  done
  if ((k % 3 == 0)); then
    # The end of the add: once it has printed its last track (its last commit is done), within
    # the next tenth of an add's duration, while it closes the catalog.
    delay=$(printf '%.4f' "$(echo "$add_seconds * 0.1 * $RANDOM / 32767" | bc -l)")
    aimed_late=$((aimed_late + 1))
    rm -f "$work/add.pipe"
    mkfifo "$work/add.pipe"
    "$tool" --catalog "$catalog" add "${files[@]}" >"$work/add.pipe" 2>"$work/add.err" &
    pid=$!
    exec {lines}<"$work/add.pipe"
    : >"$work/add.out"
    for ((t = 0; t < ${#files[@]}; ++t)); do
      IFS= read -r -u "$lines" line || break
      printf '%s\n' "$line" >>"$work/add.out"
    done
    # The pause without starting a process: read waits for more output, which never comes
    # before the add ends.
    IFS= read -r -t "$delay" -u "$lines" line && printf '%s\n' "$line" >>"$work/add.out"
    kill -KILL "$pid" 2>/dev/null || true
    cat <&"$lines" >>"$work/add.out" || true
    exec {lines}<&-
  else
    delay=$(echo "$add_seconds * $RANDOM / 32767" | bc -l)
    "$tool" --catalog "$catalog" add "${files[@]}" >"$work/add.out" 2>"$work/add.err" &
    pid=$!
    sleep "$delay"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  status=0
  { wait "$pid"; } 2>/dev/null || status=$?
  if [ "$status" -ne 137 ]; then
    ended_first=$((ended_first + 1))
    if [ "$status" -ne 0 ]; then
      failed_adds=$((failed_adds + 1))
      echo "kill $k: add ended with status $status before its kill: $(head -c 300 "$work/add.err")" >&2
    fi
  fi
  if [ -e "$catalog-journal" ]; then hot_journals=$((hot_journals + 1)); fi
  opened=1
  "$tool" --catalog "$catalog" list >"$work/list.out" 2>"$work/list.err" || opened=0
  "$tool" --catalog "$catalog" info >/dev/null 2>>"$work/list.err" || opened=0
  if ((k % 10 == 0)); then
    match_status=0
    "$tool" --catalog "$catalog" match "${tunes[0]}" --duration 2 >/dev/null 2>>"$work/list.err" ||
      match_status=$?
    if [ "$match_status" -eq 1 ]; then opened=0; fi
  fi
  if [ -e "$catalog" ] && [ "$opened" -eq 0 ]; then
    unreadable=$((unreadable + 1))
    echo "kill $k: a reader could not open the catalog: $(head -c 300 "$work/list.err")" >&2
  fi
  while IFS= read -r source; do
    [ -n "$source" ] || continue
    reported=$((reported + 1))
    if ! grep -qF "\"sourceFile\":\"$source\"" "$work/list.out"; then
      lost=$((lost + 1))
      echo "kill $k: $source was reported added and is not listed" >&2
    fi
  done < <(sources_of "$work/add.out")
  rm -f "${files[@]}"
done
echo "killed adds: $kills ($aimed_late aimed at the end of add; $ended_first ended before their kill)"
echo "catalogs a reader could not open: $unreadable (goal 0)"
echo "tracks lost that add had reported added: $lost of $reported reported (goal 0)"
echo "rollback journals left beside the catalog: $hot_journals"
echo "adds that failed on their own: $failed_adds (goal 0)"

# (b) Two adds at once, on a new catalog and on one that already holds a track.
pair_failures=0
for ((p = 1; p <= pairs; ++p)); do
  catalog="$work/pair$p.sqlite"
  expected=4
  if ((p % 2 == 0)); then
    "$tool" --catalog "$catalog" add "${tunes[4]}" >/dev/null 2>&1
    expected=5
  fi
  "$tool" --catalog "$catalog" add "${tunes[0]}" "${tunes[1]}" >/dev/null 2>"$work/pair1.err" &
  first=$!
  "$tool" --catalog "$catalog" add "${tunes[2]}" "${tunes[3]}" >/dev/null 2>"$work/pair2.err" &
  second=$!
  ok=1
  wait "$first" || ok=0
  wait "$second" || ok=0
  listed=$("$tool" --catalog "$catalog" list 2>/dev/null | grep -c sourceFile || true)
  if [ "$ok" -eq 0 ] || [ "$listed" -ne "$expected" ]; then
    pair_failures=$((pair_failures + 1))
    echo "pair $p: $listed of $expected tracks; $(cat "$work/pair1.err" "$work/pair2.err" | head -c 300)" >&2
  fi
  rm -f "$catalog"*
done
echo "concurrent adds: $pairs runs of two adds at once (half on a new catalog), failures: $pair_failures (goal 0 in $pairs)"

if ((unreadable > 0 || lost > 0 || failed_adds > 0 || pair_failures > 0)); then exit 1; fi
