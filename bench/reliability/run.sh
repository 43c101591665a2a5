#!/usr/bin/env bash
# The reliability suite: hostile input, a long show, corrupt media, a restarted sound server and
# killed or concurrent catalog writers, each against the real programs; every part prints its own
# figures and goals. Long (the soak alone lasts 20 minutes), so not part of the test command.
#
#   bench/reliability/run.sh [PART...]
# Parts: fuzz corrupt-media sound-server catalog soak (default: all, in that order).
# Programs come from build/bin (KAVLO_BUILD_DIR overrides the build folder).
set -euo pipefail
cd "$(dirname "$0")/../.."
parts=("$@")
if [ ${#parts[@]} -eq 0 ]; then
  parts=(fuzz corrupt-media sound-server catalog soak)
fi
status=0
for part in "${parts[@]}"; do
  if [ -x "bench/reliability/$part/run.sh" ]; then
    echo "=== bench/reliability/$part"
    "bench/reliability/$part/run.sh" || { echo "bench/reliability/$part failed" >&2; status=1; }
  else
    echo "=== bench/reliability/$part: no such part" >&2
    status=1
  fi
done
exit $status
