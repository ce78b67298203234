#!/bin/bash
# Installs what is missing, builds the extractor and starts it in the
# current folder (where it writes the BMP files).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
"$src/scripts/deps.sh" run
cmake -S "$src" -B "$src/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$src/build/release" -j"$(nproc)" --target halvorn-extract make-sample-disc >/dev/null
exec "$src/build/release/halvorn-extract"
