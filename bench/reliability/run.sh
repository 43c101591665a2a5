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
exec bench/run.sh "${parts[@]/#/reliability/}"
