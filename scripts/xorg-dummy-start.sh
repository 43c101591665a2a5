#!/usr/bin/env bash
# Starts a private Xorg with the dummy video driver showing two 1920x1080 displays side by side
# (the second right of the first), for tests that need more than one display.
#   scripts/xorg-dummy-start.sh DIR
# Writes DIR/xorg.env (export DISPLAY=:N) and DIR/xorg.pid; scripts/xorg-dummy-stop.sh DIR ends it.
set -euo pipefail
dir=${1:?usage: xorg-dummy-start.sh DIR}
dir=$(cd "$dir" 2>/dev/null && pwd || { mkdir -p "$dir" && cd "$dir" && pwd; })
cat >"$dir/xorg.conf" <<CONF
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080"
    Virtual 3840 1080
  EndSubSection
EndSection
CONF
fifo="$dir/xorg.displayfd"
rm -f "$fifo"
mkfifo "$fifo"
Xorg -displayfd 3 -config "$dir/xorg.conf" -configdir "$dir" -noreset -nolisten tcp \
  -logfile "$dir/xorg.log" 3>"$fifo" >/dev/null 2>&1 &
echo $! >"$dir/xorg.pid"
read -r -t 20 number <"$fifo" || { echo "Xorg did not start; see $dir/xorg.log" >&2; exit 1; }
rm -f "$fifo"
export DISPLAY=:$number
xrandr --addmode DUMMY1 1920x1080 >/dev/null 2>&1 || true
xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --output DUMMY1 --mode 1920x1080 --right-of DUMMY0 \
  >/dev/null 2>&1 || { echo "xrandr could not add the second display" >&2; exit 1; }
# Clients (SDL among them) see the second display only once its outputs have been queried once.
xrandr --query >/dev/null 2>&1 || true
echo "export DISPLAY=:$number" >"$dir/xorg.env"
echo ":$number"
