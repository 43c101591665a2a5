#!/usr/bin/env bash
# Checks that the tracked C++ files follow .clang-format: lists every file clang-format would change
# and exits 1 if there is any. `scripts/check-format.sh --fix` rewrites them instead; either form
# takes file names to limit it to those files.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
if [ "${1:-}" = "--fix" ]; then
  fix=true
  shift
fi
if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp')
fi

if $fix; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" clang-format -i
  exit 0
fi

# clang-format reports each difference as "file:line:col: error: ..."; keep the file names.
failed=$(printf '%s\0' "${files[@]}" |
  { xargs -0 -n 16 -P "$(nproc)" clang-format --dry-run -Werror 2>&1 || true; } |
  sed -nE 's/^(.+):[0-9]+:[0-9]+: error: .*/\1/p' | sort -u)
if [ -n "$failed" ]; then
  echo "$failed"
  echo "check-format: $(echo "$failed" | wc -l) of ${#files[@]} files differ from .clang-format" \
    "($(clang-format --version)); scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format" >&2
