#!/bin/bash
# Benchmark of PNG output: `halvorn-extract -f png -q -o DIR SOURCE all`
# against the same run writing BMP, and against the BMP run followed by
# ImageMagick's `mogrify -format png` over its files; on the full-size
# sample disc (drawn art, which compresses) and on the noise disc (random
# pixels, which does not). Each process is timed alone by bench/timeit
# (bench/lib.sh), peak memory from the same run; the BMP and PNG runs
# alternate. Prints per disc the median wall times of RUNS runs with their
# spread (fastest-slowest), the ratios, the bytes written and the peak
# memory; then the method survey (bench/png_methods.cpp) over the BMP
# files, which is how the encoder's method was chosen. With REF_EXE, each
# round also runs that build's PNG run (say, an older commit's) and its
# median and ratio to the same BMP runs are printed as ref_ms and ref.
#   bash bench/png.sh            (RUNS=5 by default)
#   CPUS=0,1 bash bench/png.sh   (every process on those processors only)
#   REF_EXE=/path/to/halvorn-extract bash bench/png.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
work="$BENCH_WORK/png" exe=$BENCH_EXE bin="$BENCH_SRC/build/release"
if ! command -v mogrify >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >/dev/null || true
  $sudo apt-get install -y -q --no-install-recommends imagemagick >/dev/null
fi
cmake --build "$bin" -j2 --target png-methods >/dev/null
mkdir -p "$work"
if [ ! -f "$work/noise.complete" ] || [ "$bin/make-sample-disc" -nt "$work/noise.complete" ]; then
  rm -rf "$work/noise"
  "$bin/make-sample-disc" "$work/noise" --full --noise >/dev/null
  touch "$work/noise.complete"
fi
bytes_of() { find "$1" -type f -name "$2" -printf '%s\n' | awk '{s+=$1} END {print s+0}'; }

spread() { sort -n | awk '{a[NR]=$1} END {printf "%.0f-%.0f", a[1]/1000, a[NR]/1000}'; }
printf '%-6s %9s %9s %6s %9s %9s %8s %6s %12s %8s %11s %11s %7s %7s %6s\n' disc bmp_ms png_ms ratio bmp_spread \
  png_spread ref_ms ref bmp+mog_ms speedup png_bytes mog_bytes bmp_kb png_kb files
for disc in art noise; do
  src=$BENCH_DISC
  [ $disc = noise ] && src="$work/noise"
  bt=(); pt=(); rt=(); bk=0; pk=0
  for r in $(seq "$RUNS"); do
    fresh "$work/bmp"
    read -r us kb st _ < <(time_run /dev/null "$work/bmp.out" "$work" -- "${pin[@]}" "$exe" -o bmp "$src" all 2>/dev/null)
    [ "$st" -eq 0 ] || { echo "png.sh: the BMP run failed ($st)"; exit 1; }
    bt+=("$us"); [ "$kb" -gt "$bk" ] && bk=$kb
    fresh "$work/png"
    read -r us kb st _ < <(time_run /dev/null "$work/png.out" "$work" -- "${pin[@]}" "$exe" -f png -o png "$src" all 2>/dev/null)
    [ "$st" -eq 0 ] || { echo "png.sh: the PNG run failed ($st)"; exit 1; }
    pt+=("$us"); [ "$kb" -gt "$pk" ] && pk=$kb
    if [ -n "${REF_EXE:-}" ]; then
      fresh "$work/ref"
      read -r us kb st _ < <(time_run /dev/null "$work/ref.out" "$work" -- "${pin[@]}" "$REF_EXE" -f png -o ref "$src" all 2>/dev/null)
      [ "$st" -eq 0 ] || { echo "png.sh: the reference PNG run failed ($st)"; exit 1; }
      rt+=("$us")
    fi
  done
  # The PNG run writes the same pictures, in the same order, as .png.
  sed 's/^bmp/png/; s/\.BMP$/.png/' "$work/bmp.out" | cmp -s - "$work/png.out" ||
    { echo "png.sh: the PNG run's lines differ from the BMP run's"; exit 1; }
  files=$(wc -l <"$work/png.out")
  # The BMP run again, then mogrify over its files, timed as one.
  fresh "$work/bmp"
  t0=$(date +%s%N)
  ("${pin[@]}" "$exe" -q -o "$work/bmp" "$src" all 2>/dev/null && cd "$work/bmp" && "${pin[@]}" mogrify -format png ./*.BMP)
  t1=$(date +%s%N)
  mog_us=$(( (t1 - t0) / 1000 ))
  bm=$(printf '%s\n' "${bt[@]}" | median); pm=$(printf '%s\n' "${pt[@]}" | median)
  rm_=0
  [ ${#rt[@]} -gt 0 ] && rm_=$(printf '%s\n' "${rt[@]}" | median)
  awk -v d=$disc -v b=$bm -v p=$pm -v r=$rm_ -v bs="$(printf '%s\n' "${bt[@]}" | spread)" \
    -v ps="$(printf '%s\n' "${pt[@]}" | spread)" -v m=$mog_us -v pb="$(bytes_of "$work/png" '*.png')" \
    -v mb="$(bytes_of "$work/bmp" '*.png')" -v bk=$bk -v k=$pk -v f=$files \
    'BEGIN {printf "%-6s %9.1f %9.1f %6.2f %9s %9s %8.1f %6.2f %12.1f %8.1f %11d %11d %7d %7d %6d\n", d, b/1000, p/1000,
      p/b, bs, ps, r/1000, r/b, m/1000, m/p, pb, mb, bk, k, f}'
  rm -rf "$work/bmp-$disc"
  mkdir -p "$work/bmp-$disc"
  (cd "$work/bmp" && mv ./*.BMP "$work/bmp-$disc/")
done

for disc in art noise; do
  printf '\nmethods on the %s disc (one thread)\n' "$disc"
  "$bin/png-methods" "$work/bmp-$disc"
done
