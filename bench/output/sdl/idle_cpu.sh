#!/usr/bin/env bash
# CPU time of an idle kavlo-native-output-helper (window up, nothing playing) as a percentage of
# one core, over three back-to-back windows of a third of the measuring time each (the median and
# all three are printed). Needs DISPLAY.
#   bench/output/sdl/idle_cpu.sh HELPER [SECONDS]   (default 30)
set -euo pipefail
helper=${1:?usage: idle_cpu.sh HELPER [SECONDS]}
seconds=${2:-30}
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-idle-XXXXXX")
mkfifo "$dir/in"
"$helper" <"$dir/in" >"$dir/out" 2>"$dir/err" &
pid=$!
exec 3>"$dir/in"
cleanup() {
  echo '{"type":"close"}' >&3 2>/dev/null || true
  exec 3>&-
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 100); do grep -q '"ready"' "$dir/out" 2>/dev/null && break; sleep 0.1; done
grep -q '"ready"' "$dir/out" || { echo "the helper did not get ready: $(cat "$dir/out")" >&2; exit 1; }
sleep 2  # past the launch
ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
part=$(awk -v s="$seconds" 'BEGIN {print s / 3}')
percents=()
for _ in 1 2 3; do
  before=$(cpu_ticks)
  start=$(date +%s.%N)
  sleep "$part"
  after=$(cpu_ticks)
  end=$(date +%s.%N)
  percents+=("$(awk -v a="$after" -v b="$before" -v t="$ticks_per_second" -v s="$start" -v e="$end" \
    'BEGIN {printf "%.2f", 100 * (a - b) / t / (e - s)}')")
done
median=$(printf '%s\n' "${percents[@]}" | sort -g | sed -n 2p)
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
rss=$(awk '/^VmRSS/ {print $2 " " $3}' "/proc/$pid/status")
echo "idle helper: median ${median} % of a core over ${seconds} s (windows: ${percents[*]}), threads ${threads}, resident ${rss}, stderr $(wc -c <"$dir/err") bytes"
