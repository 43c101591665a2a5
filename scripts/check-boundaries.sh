#!/usr/bin/env bash
# Checks that the logic folders include no SDL, FFmpeg, libpulse or SQLite header: only the backend
# folders may. Library link rules already keep most third-party include paths away from the logic;
# this guards the headers that sit in the compiler's default paths (FFmpeg, libpulse, SQLite).
#
# Logic: everything under output/, recognition/, system-audio/ and common/ except the backend
# folders below. A new folder therefore counts as logic until it is listed here as a backend.
# Prints each offending include as file:line and exits 1 if there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

logic_roots=(output recognition system-audio common)
# Backends: every sub-folder of a platform/ folder (one per library), the shared backend pieces,
# the recogniser's catalog store and FFmpeg signal steps, and the catalog tool.
backend_pattern='^([^/]+/)*platform/[^/]+/|^common/(pulse|ffmpeg)/|^recognition/(store|dsp|catalog)/'
third_party='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](SDL2?/|SDL[_.]|lib(av|sw)[a-z]*/|libpostproc/|pulse/|sqlite3\.h)'

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${logic_roots[@]}" |
  grep -E '\.(h|hpp|c|cc|cpp)$' | grep -Ev "$backend_pattern" || true)

if [ ${#files[@]} -eq 0 ]; then
  echo "check-boundaries: no logic files found" >&2
  exit 1
fi

if grep -HnE "$third_party" "${files[@]}"; then
  echo "check-boundaries: logic folders include third-party headers (above); move the code behind" \
    "an interface into a backend folder" >&2
  exit 1
fi
echo "check-boundaries: ${#files[@]} logic files include no SDL, FFmpeg, libpulse or SQLite header" >&2
