#!/bin/bash
# Installs what is missing, builds the extractor and starts it in the
# current folder, passing its arguments on: no arguments start the
# dialogue, arguments the command line (see the README).
#
# When no disc is mapped to the drive letter Q (HALVORN_DRIVE_Q unset and
# no /mnt/q), the sample disc is generated in the build folder and Q is
# mapped to it, so that answering Q on a fresh machine shows pictures.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$src/build/release"
"$src/scripts/deps.sh" run
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVORN_TOOLS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target halvorn-extract make-sample-disc >/dev/null
if [ -z "${HALVORN_DRIVE_Q:-}" ] && [ ! -e /mnt/q ]; then
  [ -d "$build/sample-disc" ] || "$build/make-sample-disc" "$build/sample-disc" >/dev/null
  export HALVORN_DRIVE_Q="$build/sample-disc"
  echo "run.sh: no disc is mapped to Q, so Q is the sample disc in $HALVORN_DRIVE_Q" >&2
fi
exec "$build/halvorn-extract" "$@"
