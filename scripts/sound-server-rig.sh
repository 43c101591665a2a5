# Steps both private sound servers of the test rig share (sourced by pulse-start.sh and
# pipewire-start.sh; PULSE_SERVER names the server).

# Waits up to 5 s until the server answers pactl; fails with a pointer to the logs otherwise.
wait_for_sound_server() {
  local name=$1 logs=$2
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "$name did not start; see $logs" >&2
  return 1
}

# Idle null sinks render in large blocks; one low-latency recorder on each monitor keeps them
# ticking in 10 ms steps so that new streams get data at once. Appends the recorders' pids to
# the file given.
start_keepalive_recorders() {
  local pids=$1
  for sink in kavlo_out kavlo_mic; do
    parec -d "$sink.monitor" --latency-msec=10 --raw >/dev/null 2>&1 &
    echo $! >>"$pids"
  done
}
