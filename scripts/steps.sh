# Quiet steps for scripts/test.sh and scripts/demo.sh (sourced, not run).
#
#   steps_begin TAG LOG     start a run: LOG (emptied) receives every step's full output; prints
#                           "TAG: full output in LOG"
#   step NAME COMMAND...    runs COMMAND with stdin from /dev/null and stdout and stderr appended
#                           to LOG; prints one line "TAG: NAME... done (12 s)", with the step's
#                           progress redrawn in place on a terminal. A ctest step's line ends in
#                           ctest's summary. On failure it prints the last lines of the step's
#                           output and the log's path, copies the failed step's whole output to
#                           LOG-without-.log + "-failed-step.log" (.ci/run prints it), and ends the
#                           script with the step's status.
#
# KAVLO_STEPS_TAIL sets how many lines a failure shows (default 40).

steps_begin() {
  STEPS_TAG=$1
  STEPS_LOG=$2
  STEPS_FAILED_LOG=${STEPS_LOG%.log}-failed-step.log
  mkdir -p "$(dirname "$STEPS_LOG")"
  : >"$STEPS_LOG"
  rm -f "$STEPS_FAILED_LOG"
  echo "$STEPS_TAG: full output in $STEPS_LOG" >&2
}

# The newest progress figure in the log from byte $1 on: a build's "[ 42%]" or "[12/345]", or
# ctest's "12/80".
_steps_progress() {
  tail -c +"$1" "$STEPS_LOG" 2>/dev/null | tail -n 40 |
    grep -oE '^\[ *[0-9]+%\]|^\[[0-9]+/[0-9]+\]|^ *[0-9]+/[0-9]+ Test' | tail -n 1 |
    sed -E 's/ Test$//; s/^ +//'
}

# Redraws "TAG: NAME... PROGRESS (N s)" once a second until the step ends (killed by step).
_steps_poll() {
  local name=$1 offset=$2 started=$3 progress
  while kill -0 "$$" 2>/dev/null; do
    progress=$(_steps_progress "$offset")
    printf '\r\033[K%s: %s... %s(%d s)' "$STEPS_TAG" "$name" "${progress:+$progress }" \
      $((SECONDS - started)) >&2
    sleep 1
  done
}

step() {
  local name=$1
  shift
  local offset started status=0 poller="" summary
  offset=$(($(stat -c %s "$STEPS_LOG") + 1))
  started=$SECONDS
  printf '\n=== %s: %s\n' "$name" "$*" >>"$STEPS_LOG"
  if [ -t 2 ]; then
    _steps_poll "$name" "$offset" "$started" &
    poller=$!
  else
    printf '%s: %s... ' "$STEPS_TAG" "$name" >&2
  fi
  "$@" </dev/null >>"$STEPS_LOG" 2>&1 || status=$?
  if [ -n "$poller" ]; then
    kill "$poller" 2>/dev/null || true
    wait "$poller" 2>/dev/null || true
    printf '\r\033[K%s: %s... ' "$STEPS_TAG" "$name" >&2
  fi
  summary=$(tail -c +"$offset" "$STEPS_LOG" | grep -E '^[0-9]+% tests passed' | tail -n 1 || true)
  if [ "$status" -eq 0 ]; then
    echo "${summary:-done} ($((SECONDS - started)) s)" >&2
    return 0
  fi
  echo "FAILED (status $status, $((SECONDS - started)) s)${summary:+: $summary}" >&2
  echo "---- last lines of the output of \"$name\":" >&2
  tail -c +"$offset" "$STEPS_LOG" | tail -n "${KAVLO_STEPS_TAIL:-40}" >&2
  tail -c +"$offset" "$STEPS_LOG" >"$STEPS_FAILED_LOG"
  echo "---- the step's whole output is in $STEPS_FAILED_LOG, the run's in $STEPS_LOG" >&2
  exit "$status"
}

# The step that installs the missing Debian packages (scripts/install-deps.sh); no step when none
# is missing. sudo asks for a password before the step, where the question can be seen.
step_install_packages() {
  local missing
  missing=$(scripts/install-deps.sh --missing)
  [ -n "$missing" ] || return 0
  [ "$(id -u)" -eq 0 ] || sudo -v
  step "installing $(wc -w <<<"$missing") packages" scripts/install-deps.sh
}
