#!/bin/bash
# Sizes of the PNG files against a reference build: runs
# `halvorn-extract -f png -q -o DIR DISC all` with this build and with
# REF_EXE (default: this tree built with -DHALVORN_LIBDEFLATE=OFF, zlib
# only) on the full-size sample disc and on its noise version, and prints
# per disc the total bytes of both, the largest growth of one file and how
# many files grew by more than 1%; then checks every file of this build
# with pngcheck and with Pillow (python3-pil) where it is installed. Fails
# when a total grows, a file grows by more than 1% or a check fails.
#   bash bench/png_sizes.sh
#   REF_EXE=/path/to/older/halvorn-extract bash bench/png_sizes.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
work="$BENCH_WORK/png-sizes" bin="$BENCH_SRC/build/release"
if [ -z "${REF_EXE:-}" ]; then
  cmake -S "$BENCH_SRC" -B "$BENCH_SRC/build/release-zlib" -DCMAKE_BUILD_TYPE=Release -DHALVORN_LIBDEFLATE=OFF >/dev/null
  cmake --build "$BENCH_SRC/build/release-zlib" -j2 --target halvorn-extract >/dev/null
  REF_EXE="$BENCH_SRC/build/release-zlib/halvorn-extract"
fi
mkdir -p "$work"
noise="$BENCH_WORK/png/noise"
if [ ! -f "$BENCH_WORK/png/noise.complete" ] || [ "$bin/make-sample-disc" -nt "$BENCH_WORK/png/noise.complete" ]; then
  rm -rf "$noise" && mkdir -p "$BENCH_WORK/png"
  "$bin/make-sample-disc" "$noise" --full --noise >/dev/null
  touch "$BENCH_WORK/png/noise.complete"
fi
sizes() { (cd "$1" && find . -type f -name '*.png' -printf '%P %s\n' | sort); }
bad=0
printf '%-6s %11s %11s %8s %9s %6s\n' disc ref_bytes bytes worst over1% files
for disc in art noise; do
  src=$BENCH_DISC
  [ $disc = noise ] && src=$noise
  fresh "$work/ref" && fresh "$work/new"
  "$REF_EXE" -f png -q -o "$work/ref" "$src" all 2>/dev/null
  "$BENCH_EXE" -f png -q -o "$work/new" "$src" all 2>/dev/null
  line=$(join <(sizes "$work/ref") <(sizes "$work/new") | awk -v d=$disc '
    { r += $2; n += $3; f++; g = $3 / $2; if (g > w) w = g; if ($3 * 100 > $2 * 101) o++ }
    END { printf "%-6s %11d %11d %8.4f %9d %6d", d, r, n, w, o, f; exit !(n <= r && o == 0) }') || bad=1
  echo "$line"
  (cd "$work/new" && pngcheck -q ./*.png >/dev/null) || { echo "png_sizes: pngcheck refuses a file of the $disc disc"; bad=1; }
  # Debian's own python3, where python3-pil installs Pillow.
  if /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
    /usr/bin/python3 - "$work/new" <<'PY' || bad=1
import os, sys
from PIL import Image
d = sys.argv[1]
for name in os.listdir(d):
    with Image.open(os.path.join(d, name)) as im:
        im.load()
PY
  else
    echo "png_sizes: Pillow (python3-pil) is not installed: files not read back"
  fi
done
exit $bad
