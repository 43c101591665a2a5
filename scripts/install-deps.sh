#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run its demo.
# Idempotent: installs only what is missing; uses sudo when not run as root.
#   scripts/install-deps.sh              install the missing packages (apt-get's output as usual)
#   scripts/install-deps.sh --missing    only print the missing packages' names, one a line
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config libsdl2-dev libavformat-dev libavcodec-dev libavutil-dev
  libswscale-dev libswresample-dev libpulse-dev nlohmann-json3-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  # the Debian package and its test: dpkg-shlibdeps, file (CPack), man -l
  dpkg-dev file man-db
  # test rig: X server, screenshots, key presses, sound server, fixtures
  xvfb xauth x11-utils x11-apps x11-xserver-utils xdotool imagemagick
  xserver-xorg-core xserver-xorg-video-dummy libgl1-mesa-dri
  pulseaudio pulseaudio-utils ffmpeg sox libsox-fmt-pulse sqlite3
  pipewire pipewire-pulse wireplumber dbus-daemon
  # real music for the recogniser's tests and benchmarks
  asc-music
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${1:-}" = "--missing" ]; then
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
  exit 0
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
