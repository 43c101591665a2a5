#!/usr/bin/env bash
# The catalog index at library scale in one command: builds a catalog from real recorded music
# (Debian's game soundtracks wesnoth-1.16-music and asc-music), fills it up to HOURS hours (1000
# by default) with distinct tracks made from those tracks' peaks (pitch-shifted, stretched and
# re-arranged) through the catalog writer, and prints the figures: add speed, size on disk, time
# to open the index, the index in an SQLite table and in LMDB (when liblmdb-dev is installed)
# for comparison, a session's memory, match on a 10 s excerpt, adding and removing one track.
#
#   bench/catalog-index/run.sh [HOURS]
# Environment: BUILD_DIR (default build-bench-catalog-index), WORK_DIR (default a temporary
# folder, removed at the end; it needs about 2.5 GB for 1000 hours).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench-catalog-index}"
HOURS="${1:-1000}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVLO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target kavlo-recognition-catalog kavlo-catalog-index-bench >/dev/null
TOOL="$BUILD/bin/kavlo-recognition-catalog"
BENCH="$BUILD/bin/kavlo-catalog-index-bench"

if [ -n "${WORK_DIR:-}" ]; then
  WORK="$WORK_DIR"
  mkdir -p "$WORK"
else
  WORK="$(mktemp -d /tmp/kavlo-catalog-index-bench.XXXXXX)"
  trap 'rm -rf "$WORK"' EXIT
fi
have() { dpkg -s "$1" >/dev/null 2>&1; }
{
  have wesnoth-1.16-music && dpkg -L wesnoth-1.16-music | grep -E '\.ogg$' || true
  have asc-music && dpkg -L asc-music | grep -E '\.mp3$' || true
} > "$WORK/references.txt"
if [ ! -s "$WORK/references.txt" ]; then
  echo "no reference music installed (apt-get install wesnoth-1.16-music asc-music)" >&2
  exit 1
fi
# A track that is not in the catalog, for adding and removing one.
extra=""
for p in singularity-music hyperrogue-music drascula-music; do
  if have "$p"; then extra="$(dpkg -L "$p" | grep -E '\.(ogg|mp3)$' | head -n 1)"; break; fi
done

CATALOG="$WORK/catalog.sqlite"
rm -rf "$CATALOG" "$CATALOG"-* "$CATALOG.index"
TIMEFORMAT='%U %S %R'
{ time tr '\n' '\0' < "$WORK/references.txt" | \
    xargs -0 "$TOOL" --catalog "$CATALOG" add > "$WORK/added.jsonl"; } 2> "$WORK/add-time.txt"
read -r user sys wall < <(tail -n 1 "$WORK/add-time.txt")
realHours=$("$TOOL" --catalog "$CATALOG" info | sed -E 's/.*"hours":([0-9.e+-]+).*/\1/')
speed=$(awk -v h="$realHours" -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", h * 3600 / (u + s) }')
echo "real music: $(wc -l < "$WORK/added.jsonl") tracks, $(printf '%.2f' "$realHours") h, added in ${wall} s wall, $((${user%.*} + ${sys%.*})) s CPU: ${speed}x real time per core"

"$BENCH" synth --source "$CATALOG" --out "$CATALOG" --hours "$HOURS"
"$TOOL" --catalog "$CATALOG" info > "$WORK/info.json"
megabytesPerHour=$(sed -E 's/.*"megabytesPerHour":([0-9.e+-]+).*/\1/' "$WORK/info.json")
echo "catalog: $(cat "$WORK/info.json")"
echo "size on disk, index included: $(printf '%.2f' "$megabytesPerHour") MB per hour"

"$BENCH" open --catalog "$CATALOG" --runs 15
# The other forms the index could take, on the same postings of the first 400 tracks (~22 h).
"$BENCH" forms --catalog "$CATALOG" --work "$WORK" --tracks 400
excerpt="$(head -n 1 "$WORK/references.txt")"
"$BENCH" session --catalog "$CATALOG" --audio "$excerpt" --start 20 --duration 10

/usr/bin/time -f '%e %M' -o "$WORK/match-time.txt" \
  "$TOOL" --catalog "$CATALOG" match "$excerpt" --start 20 --duration 10 > "$WORK/match.jsonl" || true
read -r matchWall matchKb < "$WORK/match-time.txt"
echo "match, 10 s excerpt: ${matchWall} s wall, $((matchKb / 1024)) MB peak resident (page cache" \
  "pages included), $(grep -c '"type":"match"' "$WORK/match.jsonl" || true) match lines"

if [ -n "$extra" ]; then
  start=$(date +%s.%N)
  id=$("$TOOL" --catalog "$CATALOG" add "$extra" | sed -E 's/.*"id":([0-9]+).*/\1/')
  mid=$(date +%s.%N)
  "$TOOL" --catalog "$CATALOG" remove "$id" > /dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$mid" -v c="$end" \
    'BEGIN { printf "add one track: %.2f s wall (decoding included); remove it: %.2f s wall\n", b - a, c - b }'
fi
