#!/usr/bin/env bash
# The Debian package as a host machine gets it: built with CPack from the build tree, unpacked into
# a scratch root with dpkg -x (the machine's own packages are left alone), then checked:
#   - it holds exactly the expected files (every program, its manual page, README and copyright);
#   - its Depends names the package of every library the programs link directly;
#   - every installed program runs: --version where the program has it, the recognition helper's
#     status line, the system audio helper's "ready" line, the output helper's "ready" event, and
#     the installed kavlo-demo finding the installed helpers and running its recognition part;
#   - every manual page renders with man -l without a warning.
#   tests/install/package_test.sh BUILD_DIR [CPACK]
# Needs DISPLAY and PULSE_SERVER: run it under scripts/with-test-servers.sh (ctest -L e2e does).
set -euo pipefail
build=$(cd "$1" && pwd)
cpack=${2:-cpack}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-package-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
: "${DISPLAY:?the package test needs an X server (run it under scripts/with-test-servers.sh)}"
: "${PULSE_SERVER:?the package test needs a sound server (run it under scripts/with-test-servers.sh)}"

echo "== building the package"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
debs=("$scratch"/package/kavlo-helpers_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single package: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
echo "Depends: $depends"
root=$scratch/root
dpkg -x "$deb" "$root"

echo "== installed files"
helpers=(kavlo-native-output-helper kavlo-shazamkit-helper kavlo-system-audio-helper)
tools=(kavlo-recognition-catalog kavlo-demo)
expected=()
for p in "${helpers[@]}"; do expected+=("usr/libexec/kavlo/$p"); done
for p in "${tools[@]}"; do expected+=("usr/bin/$p"); done
for p in "${helpers[@]}" "${tools[@]}"; do expected+=("usr/share/man/man1/$p.1.gz"); done
expected+=(usr/share/doc/kavlo-helpers/README.md usr/share/doc/kavlo-helpers/copyright)
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
if ! diff <(printf '%s\n' "${expected[@]}" | sort) <(echo "$actual") >"$scratch/files.diff"; then
  fail "the package's files differ from the expected list (< expected, > in the package):"
  cat "$scratch/files.diff" >&2
fi
echo "$actual"
for p in "${helpers[@]}"; do [ -x "$root/usr/libexec/kavlo/$p" ] || fail "$p is not executable"; done
for p in "${tools[@]}"; do [ -x "$root/usr/bin/$p" ] || fail "$p is not executable"; done

echo "== dependencies"
# The package (without architecture) that owns a library path, trying the path as dpkg knows it
# and its resolved form (merged /usr).
owner() {
  local lib=$1 real
  real=$(readlink -f "$lib")
  for candidate in "$lib" "$real" "${lib#/usr}" "/usr$lib" "${real#/usr}" "/usr$real"; do
    if pkg=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1); then
      [ -n "$pkg" ] && { echo "$pkg"; return 0; }
    fi
  done
  return 1
}
depends_names=" $(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/:.*//; s/ //g' | tr '\n' ' ') "
for program in "$root"/usr/libexec/kavlo/* "$root"/usr/bin/*; do
  ldd_out=$(ldd "$program")
  if grep -q "not found" <<<"$ldd_out"; then fail "$(basename "$program"): $(grep "not found" <<<"$ldd_out")"; fi
  for needed in $(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    path=$(awk -v n="$needed" '$1 == n && $2 == "=>" {print $3}' <<<"$ldd_out")
    [ -n "$path" ] || continue  # the dynamic loader itself
    if ! pkg=$(owner "$path"); then
      fail "$(basename "$program") links $needed ($path), which no package owns"
    elif [[ "$depends_names" != *" $pkg "* ]]; then
      fail "$(basename "$program") links $needed from $pkg, which Depends does not name"
    fi
  done
done

echo "== programs"
for p in kavlo-native-output-helper; do
  line=$("$root/usr/libexec/kavlo/$p" --version) || fail "$p --version exited $?"
  [ "$line" = "$p $version" ] || fail "$p --version printed '$line', not '$p $version'"
done
for p in "${tools[@]}"; do
  line=$("$root/usr/bin/$p" --version) || fail "$p --version exited $?"
  [ "$line" = "$p $version" ] || fail "$p --version printed '$line', not '$p $version'"
  "$root/usr/bin/$p" --help | head -n 1 | grep -q "^Usage: $p" || fail "$p --help has no usage line"
done

status_line=$("$root/usr/libexec/kavlo/kavlo-shazamkit-helper" --status) ||
  fail "kavlo-shazamkit-helper --status exited $?"
grep -q '^{.*"type":"status"' <<<"$status_line" || fail "kavlo-shazamkit-helper --status printed '$status_line'"
echo "kavlo-shazamkit-helper --status: $status_line"

set +e
timeout --preserve-status -s TERM 3 "$root/usr/libexec/kavlo/kavlo-system-audio-helper" \
  >"$scratch/audio.out" 2>"$scratch/audio.err"
audio_status=$?
set -e
[ $audio_status -eq 0 ] || fail "kavlo-system-audio-helper ended with $audio_status after SIGTERM"
head -n 1 "$scratch/audio.out" | grep -q '^{"type":"ready",' ||
  fail "kavlo-system-audio-helper's first line is not ready: $(head -n 1 "$scratch/audio.out")"
grep -q '^{"type":"frame",' "$scratch/audio.out" || fail "kavlo-system-audio-helper wrote no frame"
echo "kavlo-system-audio-helper: $(head -n 1 "$scratch/audio.out"), $(grep -c '"frame"' "$scratch/audio.out") frames"

# The output helper reads "close" once it is up, so "ready" comes first and the helper ends.
set +e
printf '{"type":"close"}\n' | timeout 30 "$root/usr/libexec/kavlo/kavlo-native-output-helper" \
  >"$scratch/output.out" 2>"$scratch/output.err"
output_status=$?
set -e
[ $output_status -eq 0 ] || fail "kavlo-native-output-helper ended with $output_status after close"
head -n 1 "$scratch/output.out" | grep -q '"event":"ready"' ||
  fail "kavlo-native-output-helper did not answer ready: $(cat "$scratch/output.out" "$scratch/output.err")"
echo "kavlo-native-output-helper: $(head -n 1 "$scratch/output.out")"

# The installed demo takes the installed helpers (not the build tree's, not PATH's) and uses
# them: the recognition helper's status, the catalog tool, a short listening run.
set +e
PATH=/usr/bin:/bin "$root/usr/bin/kavlo-demo" --helpers recognition \
  >"$scratch/demo.out" 2>&1
demo_status=$?
set -e
grep -Fqx "kavlo-demo: kavlo-shazamkit-helper from $root/usr/libexec/kavlo (installed path)" \
  "$scratch/demo.out" || fail "kavlo-demo did not take the installed recognition helper"
grep -Fqx "kavlo-demo: kavlo-recognition-catalog from $root/usr/bin (next to kavlo-demo)" \
  "$scratch/demo.out" || fail "kavlo-demo did not take the installed catalog tool"
if [ $demo_status -ne 0 ]; then
  fail "the installed kavlo-demo ended with $demo_status:"
  cat "$scratch/demo.out" >&2
fi
grep ' from ' "$scratch/demo.out"
tail -n 1 "$scratch/demo.out"

echo "== manual pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
  name=$(basename "$page" .1.gz)
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $name.1 warns: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -Eq "^ *$name +- " || fail "$name.1 has no NAME line for $name"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "kavlo-helpers $version" ||
    fail "$name.1 does not carry the version $version"
done
echo "$(ls "$root"/usr/share/man/man1 | wc -l) pages rendered"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "package test passed"
