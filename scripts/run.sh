#!/bin/bash
# Installs what is missing, builds the extractor and starts it in the
# current folder, passing its arguments on: no arguments start the
# dialogue, arguments the command line (see the README).
#
# The sample disc is generated in build/release/sample-disc when it is
# not there yet, so that a fresh machine has a SOURCE to try the command
# line on. For the dialogue, when no disc is mapped to the drive letter Q
# (HALVORN_DRIVE_Q unset and no /mnt/q), Q is mapped to the sample disc
# and a line says so, so that answering Q shows pictures.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$src/build/release"
"$src/scripts/deps.sh" run
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVORN_TOOLS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target halvorn-extract make-sample-disc >/dev/null
# A folder cut short by an interrupted run is made again.
if [ ! -f "$build/sample-disc.complete" ]; then
  rm -rf "$build/sample-disc"
  "$build/make-sample-disc" "$build/sample-disc" >/dev/null
  touch "$build/sample-disc.complete"
fi
if [ $# -eq 0 ] && [ -z "${HALVORN_DRIVE_Q:-}" ] && [ ! -e /mnt/q ]; then
  export HALVORN_DRIVE_Q="$build/sample-disc"
  echo "run.sh: no disc is mapped to Q, so Q is the sample disc in $HALVORN_DRIVE_Q" >&2
fi
exec "$build/halvorn-extract" "$@"
