#!/usr/bin/env bash
# Corrupt-media run of kavlo-native-output-helper under a private Xvfb:
#   bench/reliability/corrupt-media/run.sh [BUILD_DIR]   (default: $KAVLO_BUILD_DIR or build/)
# Builds only the helper, makes a good clip, an audio-only file and two clips whose pictures are
# larger than 8K UHD (a real 16000x16000 one and an 8000x8000 one), and runs
# corrupt_media_driver.py, which derives truncated, bit-flipped, zero-length, wrong-extension and
# size-faking files from them, adds a FIFO, a directory, a socket and devices, and prepares and
# plays each on deck B while deck A plays the good clip. Prints files tried, prepare-error answers,
# prepared, crashes (goal 0), hangs (goal 0) and the helper's threads at the start and at the end;
# exit status 0 only when those goals hold. CORRUPT_SEED (default 1) and CORRUPT_FLIPS (default
# 12 bit-flipped copies) vary the damage; CORRUPT_ULIMIT_V (KiB, e.g. 1536000) runs the helper
# with that much address space at most (ulimit -v). Not part of the test run.
set -euo pipefail
source "$(dirname "$0")/../output_helper_rig.sh"
build=${1:-${KAVLO_BUILD_DIR:-$repo/build}}

build_output_helper "$build"
start_rig corrupt-media 1280x720
media="$work/media"
mkdir -p "$media"
encode -f lavfi -i "testsrc=size=320x240:rate=30" -t 4 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$media/good.mp4"
encode -f lavfi -i "sine=frequency=440:duration=1" -c:a aac "$media/tone.m4a"
encode -f lavfi -i "color=red:s=320x320:r=30" -t 1 -c:v mjpeg -pix_fmt yuvj420p \
  "$media/small-mjpeg.mkv"
encode -f lavfi -i "nullsrc=s=16000x16000:r=1" -frames:v 1 -c:v mjpeg -pix_fmt yuvj420p \
  -q:v 31 "$media/huge.mkv"
encode -f lavfi -i "nullsrc=s=8000x8000:r=1" -frames:v 1 -c:v mpeg4 -q:v 31 "$media/wide.mkv"

unset KAVLO_NATIVE_FRAME_PROBE KAVLO_NATIVE_VISIBLE_PROOF
# Relative names ("pipe:0", "http://...") are looked up in the media folder.
cd "$media"
if [ -n "${CORRUPT_ULIMIT_V:-}" ]; then
  ulimit -v "$CORRUPT_ULIMIT_V"
  echo "address space limit: $CORRUPT_ULIMIT_V KiB"
fi
python3 "$repo/bench/reliability/corrupt-media/corrupt_media_driver.py" \
  "$build/bin/kavlo-native-output-helper" "$media" --seed "${CORRUPT_SEED:-1}" \
  --flips "${CORRUPT_FLIPS:-12}"
