#!/usr/bin/env bash
# Fuzz run of kavlo-native-output-helper's command line channel under a private Xvfb:
#   bench/reliability/fuzz/run.sh [RELEASE_BUILD_DIR [SANITIZER_BUILD_DIR]]
#   (defaults: $KAVLO_BUILD_DIR or build/, and $KAVLO_SANITIZE_BUILD_DIR or build-sanitize/;
#    FUZZ_LINES lines per build, default 1000000; FUZZ_SEED, default 1)
# Builds only the helper in each folder (configuring the sanitizer folder with ASan and UBSan when
# it is new), makes one small clip for the valid "state" and "prepare" commands, and runs
# fuzz_driver.py against the release helper and then the sanitizer one. Each prints lines sent,
# crashes, hangs (the helper must still answer a "raise" at the end), errors answered and wall
# time; the exit status is 0 only when neither build crashed or hung. Not part of the test run.
set -euo pipefail
source "$(dirname "$0")/../output_helper_rig.sh"
release=${1:-${KAVLO_BUILD_DIR:-$repo/build}}
sanitize=${2:-${KAVLO_SANITIZE_BUILD_DIR:-$repo/build-sanitize}}
lines=${FUZZ_LINES:-1000000}
seed=${FUZZ_SEED:-1}

build_output_helper "$release"
build_output_helper "$sanitize" -DKAVLO_SANITIZE=ON -DKAVLO_BUILD_BENCH=OFF -DKAVLO_BUILD_TESTS=OFF

start_rig fuzz 1280x720
encode -f lavfi -i "testsrc=size=160x90:rate=30" -t 2 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$work/clip.mp4"

status=0
for build in "$release" "$sanitize"; do
  label=release
  [ "$build" = "$sanitize" ] && label="ASan+UBSan"
  python3 "$repo/bench/reliability/fuzz/fuzz_driver.py" "$build/bin/kavlo-native-output-helper" \
    "$work/clip.mp4" --lines "$lines" --seed "$seed" --label "$label" || status=1
done
exit $status
