#!/usr/bin/env bash
# The recogniser's benchmark in one command: builds the catalog tool and the benchmark, builds a
# catalog from real recorded music (Debian's game soundtracks: wesnoth-1.16-music and asc-music as
# the catalog, singularity-music as unknown tracks), and prints the table of goals.
#
#   bench/recognition/run.sh [--queries N] [--seed S]
# Environment: BUILD_DIR (default build-bench-recognition, a build of its own);
# KAVLO_BENCH_NO_INSTALL=1 skips apt-get (then only the installed soundtracks are used).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench-recognition}"

have() { dpkg -s "$1" >/dev/null 2>&1; }
if [ "${KAVLO_BENCH_NO_INSTALL:-0}" != 1 ]; then
  missing=()
  for p in asc-music wesnoth-1.16-music singularity-music; do have "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]} (music for the benchmark)" >&2
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null || \
      echo "could not install ${missing[*]}; using what is installed" >&2
  fi
fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVLO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j6 --target kavlo-recognition-catalog kavlo-recognition-bench >/dev/null

WORK="$(mktemp -d /tmp/kavlo-recognition-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
{
  have wesnoth-1.16-music && dpkg -L wesnoth-1.16-music | grep -E '\.ogg$' || true
  have asc-music && dpkg -L asc-music | grep -E '\.mp3$' || true
} > "$WORK/references.txt"
{ have singularity-music && dpkg -L singularity-music | grep -E '\.(ogg|mp3)$' || true; } > "$WORK/unknown.txt"
if [ ! -s "$WORK/references.txt" ]; then
  echo "no reference music installed (apt-get install asc-music)" >&2
  exit 1
fi

# Build the catalog with the real tool, measuring its CPU time (all cores together).
TIMEFORMAT='%U %S %R'
{ time tr '\n' '\0' < "$WORK/references.txt" | \
    xargs -0 "$BUILD/bin/kavlo-recognition-catalog" --catalog "$WORK/catalog.sqlite" add \
    > "$WORK/added.jsonl"; } 2> "$WORK/add-time.txt"
read -r user sys wall < <(tail -n 1 "$WORK/add-time.txt")
cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
echo "catalog built from $(wc -l < "$WORK/references.txt") files in ${wall} s wall, ${cpu} s CPU"
echo

"$BUILD/bin/kavlo-recognition-bench" --catalog "$WORK/catalog.sqlite" \
  --unknown "$WORK/unknown.txt" --add-cpu-seconds "$cpu" --hundred-hours "$@"
