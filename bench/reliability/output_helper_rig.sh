# Sourced by the reliability parts that drive kavlo-native-output-helper (fuzz, corrupt-media,
# soak): sets repo, and gives
#   build_output_helper DIR [CMAKE_ARGS...]  configures DIR when it is new (with CMAKE_ARGS) and
#                                            builds only the helper there
#   start_rig NAME [XVFB_SIZE]               makes the scratch folder $work (removed at exit)
#                                            and starts a private Xvfb in it (DISPLAY exported)
#   encode ARGS...                           ffmpeg, quiet, overwriting its output
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

build_output_helper() {
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  fi
  cmake --build "$dir" -j"$(nproc)" --target kavlo-native-output-helper >/dev/null
}

stop_rig() {
  "$repo/scripts/xvfb-stop.sh" "$work/xvfb" || true
  rm -rf "$work"
}

start_rig() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kavlo-$1-XXXXXX")
  trap stop_rig EXIT
  DISPLAY=$("$repo/scripts/xvfb-start.sh" "$work/xvfb" ${2:+"$2"})
  export DISPLAY
}

encode() {
  ffmpeg -nostdin -v error -y "$@"
}
