#!/usr/bin/env bash
# The recogniser's benchmark in one command. Real recorded music from Debian's game soundtracks,
# in two columns:
#   tuned-on        wesnoth-1.16-music, asc-music, singularity-music (the settings were tuned here)
#   never-tuned-on  hyperrogue-music, drascula-music, planetblupi-music-ogg, nexuiz-music,
#                   xblast-tnt-musics
# Per column, one track in four is held back as unknown music and the rest goes into a catalog
# made with kavlo-recognition-catalog; the benchmark grows that catalog to 10 h, 100 h and
# 1,000 h with transformed copies of its tracks, builds the query conditions, and prints every
# goal next to the figures of both columns.
#
#   bench/recognition/run.sh [--quick] [--large-hours H] [--queries N] [--unknown-queries N]
#                            [--changes N] [--threads N] [--seed S] [--memory-mb M]
#                            [--row-seconds S] [--parallel-columns] [--hashing pairs|guided]
# --quick: a small subset (catalogs up to 20 h, 20 queries, 7 conditions), a few minutes.
# --parallel-columns: measure both columns at once (each with --threads threads, default 4).
# --large-hours: the largest catalog (default 1000); a row that the recogniser cannot do at that
# size within --memory-mb (default 4096, the address-space ceiling of the executables and the
# budget of the benchmark's own index) or --row-seconds (default 300) is measured at 100 h and
# says so.
# --hashing: the kind of hashes every catalog of the run files, the base catalog made from the
# column's music included (default: the build's default for new catalogs); the readers follow
# each catalog.
# Environment: BUILD_DIR (default build-bench-recognition, a build of its own; the cache of
# catalogs and query audio lives in BUILD_DIR/recognition-bench-cache);
# KAVLO_BENCH_NO_INSTALL=1 skips apt-get (then only the installed soundtracks are used).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench-recognition}"
CACHE="$BUILD/recognition-bench-cache"
START=$(date +%s.%N)
LOAD_AT_START=$(uptime)
COMMIT=$(cd "$ROOT" && git rev-parse --short HEAD 2>/dev/null || echo '?')
(cd "$ROOT" && git diff --quiet HEAD 2>/dev/null) || COMMIT="$COMMIT with uncommitted changes"
elapsed() { awk -v s="$START" -v n="$(date +%s.%N)" 'BEGIN { printf "%.0f", n - s }'; }
say() { echo "[bench $(elapsed) s] $*" >&2; }

TUNED=(wesnoth-1.16-music asc-music singularity-music)
UNTUNED=(hyperrogue-music drascula-music planetblupi-music-ogg nexuiz-music xblast-tnt-musics)
TOOLS=(sox espeak-ng ffmpeg)

args=()
quick=0
parallel=0
catalogs_only=0
hashing=
previous=
for a in "$@"; do
  [ "$previous" = --hashing ] && hashing=$a
  previous=$a
  case "$a" in
    --quick) quick=1; args+=("$a") ;;
    --parallel-columns) parallel=1 ;;
    --catalogs-only) catalogs_only=1; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
if [ $quick = 1 ]; then
  args=(--large-hours 20 --queries 20 --unknown-queries 60 --changes 10 --row-seconds 30 "${args[@]}")
fi

have() { dpkg -s "$1" >/dev/null 2>&1; }
if [ "${KAVLO_BENCH_NO_INSTALL:-0}" != 1 ]; then
  missing=()
  for p in "${TUNED[@]}" "${UNTUNED[@]}" "${TOOLS[@]}"; do have "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; then
      # One at a time, so that one package that cannot be had does not stop the others.
      for p in "${missing[@]}"; do
        apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 ||
          say "could not install $p; going on without it"
      done
    fi
  fi
fi
for tool in sox espeak-ng ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVLO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target kavlo-recognition-catalog kavlo-shazamkit-helper \
  kavlo-recognition-bench kavlo-recognition-launch-probe >/dev/null
say "built"
# The base catalogs file the same kind of hashes as the grown ones: --hashing, else the build's
# default for new catalogs.
if [ -z "$hashing" ]; then
  hashing=$("$BUILD/bin/kavlo-recognition-catalog" --help |
    sed -n "s/.*create's default: \([a-z]*\).*/\1/p")
fi
[ -n "$hashing" ] || { echo "bench: cannot tell the catalog tool's default hashing" >&2; exit 1; }
mkdir -p "$CACHE/music"

# The audio files of a package; the two soundtracks that are not plain files are unpacked (Nexuiz's
# archive) or converted (XBlast's raw 8-bit 22.05 kHz samples) into the cache once.
music_of() {
  local p=$1
  have "$p" || return 0
  case "$p" in
    nexuiz-music)
      local dir="$CACHE/music/nexuiz"
      if [ ! -d "$dir" ]; then
        rm -rf "$dir.part" && mkdir -p "$dir.part"
        dpkg -L "$p" | grep -E '\.pk3$' | while read -r pk3; do
          unzip -q -o -j "$pk3" '*.ogg' -d "$dir.part"
        done
        mv "$dir.part" "$dir"
      fi
      find "$dir" -name '*.ogg' | sort ;;
    xblast-tnt-musics)
      local dir="$CACHE/music/xblast"
      if [ ! -d "$dir" ]; then
        rm -rf "$dir.part" && mkdir -p "$dir.part"
        dpkg -L "$p" | grep -E '\.raw$' | while read -r raw; do
          sox -t raw -r 22050 -c 1 -e unsigned -b 8 "$raw" "$dir.part/$(basename "$raw" .raw).flac"
        done
        mv "$dir.part" "$dir"
      fi
      find "$dir" -name '*.flac' | sort ;;
    # HyperRogue's sound effects are no music; Drascula holds its soundtrack once more per
    # language.
    hyperrogue-music) dpkg -L "$p" | grep -E '/music/[^/]*\.ogg$' | sort ;;
    drascula-music) dpkg -L "$p" | grep -E '/audio/[^/]*\.ogg$' | sort ;;
    *) dpkg -L "$p" | grep -iE '\.(ogg|mp3|flac|opus|wav)$' | sort ;;
  esac
}

# Catalogs depend on the recogniser's code and on their files.
code_key=$(cd "$ROOT" && find recognition -type f \( -name '*.cpp' -o -name '*.h' \) | sort |
  xargs sha1sum | sha1sum | cut -c1-16)

PULSE_DIR=$(mktemp -d /tmp/kavlo-recognition-bench-pulse.XXXXXX)
cleanup() { "$ROOT/scripts/pulse-stop.sh" "$PULSE_DIR" >/dev/null 2>&1 || true; rm -rf "$PULSE_DIR"; }
trap cleanup EXIT
if PULSE_SERVER=$("$ROOT/scripts/pulse-start.sh" "$PULSE_DIR" 2>/dev/null); then
  export PULSE_SERVER
else
  say "no private sound server: the helper's memory row will not be measured"
fi

# Each column's music first: a column's unknown music includes the other column's soundtracks.
declare -A all_of
for column in tuned-on never-tuned-on; do
  if [ $column = tuned-on ]; then packages=("${TUNED[@]}"); else packages=("${UNTUNED[@]}"); fi
  all_of[$column]=$(for p in "${packages[@]}"; do music_of "$p"; done)
  [ -n "${all_of[$column]}" ] || say "$column: no music installed (${packages[*]}); column left out"
done

results=()
pids=()
for column in tuned-on never-tuned-on; do
  all=${all_of[$column]}
  [ -n "$all" ] || continue
  if [ $column = tuned-on ]; then other=never-tuned-on; else other=tuned-on; fi
  # One track in four (every fourth in path order) is unknown music.
  known=$(awk 'NR % 4 != 0' <<< "$all")
  unknown=$(awk 'NR % 4 == 0' <<< "$all")
  key=$( { echo "$code_key hashing $hashing"
      while read -r f; do stat -c '%n %s %Y' "$f"; done <<< "$known"; } | sha1sum | cut -c1-16)
  base="$CACHE/base-$column-$key"
  if [ ! -f "$base/catalog.sqlite" ]; then
    say "$column: adding $(wc -l <<< "$known") files with kavlo-recognition-catalog"
    rm -rf "$base.part" && mkdir -p "$base.part"
    "$BUILD/bin/kavlo-recognition-catalog" --catalog "$base.part/catalog.sqlite" create \
      --hashing "$hashing" > /dev/null
    TIMEFORMAT='%U %S %R'
    { time tr '\n' '\0' <<< "$known" |
        xargs -0 "$BUILD/bin/kavlo-recognition-catalog" --catalog "$base.part/catalog.sqlite" add \
        > "$base.part/added.jsonl" 2> "$base.part/add-errors.txt"; } 2> "$base.part/add-time.txt" || true
    read -r user sys wall < <(tail -n 1 "$base.part/add-time.txt")
    awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f\n", u + s }' > "$base.part/add-cpu.txt"
    mv "$base.part" "$base"
    say "$column: catalog made in ${wall} s wall, $(cat "$base/add-cpu.txt") s CPU"
  fi
  printf '%s\n' "$unknown" > "$base/unknown.txt"
  # The other column's music is in neither of this column's catalogs.
  printf '%s\n' "${all_of[$other]}" | sed '/^$/d' > "$base/foreign.txt"
  say "$column: $(wc -l < "$base/added.jsonl") tracks in the catalog, $(wc -l < "$base/unknown.txt")" \
    "held back and $(wc -l < "$base/foreign.txt") of the other column's files as unknown music"
  # The figures go to this run's build tree: the cache may be shared by runs of other trees.
  rm -f "$BUILD/figures-$column.tsv"
  measure=("$BUILD/bin/kavlo-recognition-bench" measure --column "$column"
    --catalog "$base/catalog.sqlite" --catalog-key "$key" --unknown "$base/unknown.txt"
    --foreign "$base/foreign.txt" --cache "$CACHE" --tool "$BUILD/bin/kavlo-recognition-catalog"
    --helper "$BUILD/bin/kavlo-shazamkit-helper" --add-cpu-seconds "$(cat "$base/add-cpu.txt")"
    --out "$BUILD/figures-$column.tsv" "${args[@]}")
  if [ $parallel = 1 ]; then
    "${measure[@]}" &
    pids+=($!)
  else
    "${measure[@]}" || say "$column: the benchmark failed"
  fi
  results+=("$column=$BUILD/figures-$column.tsv")
done
for pid in "${pids[@]}"; do wait "$pid" || say "a column's benchmark failed"; done
if [ $catalogs_only = 1 ]; then say "catalogs ready"; exit 0; fi

[ ${#results[@]} -gt 0 ] || { echo "bench: no music to measure with" >&2; exit 1; }
echo
"$BUILD/bin/kavlo-recognition-bench" table "${results[@]}"
echo
echo "command: BUILD_DIR=$BUILD bench/recognition/run.sh $*"
echo "  (the index alone at library scale: bench/catalog-index/run.sh 1000)"
echo "finished in $(elapsed) s; code of commit $COMMIT (as it was when the run started)"
echo "machine load at the start: $LOAD_AT_START"
echo "machine load at the end:   $(uptime)"
say "finished"
