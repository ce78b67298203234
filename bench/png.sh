#!/bin/bash
# Benchmark of PNG output: all eight sets written as PNG (bench/png_driver.cpp,
# which runs the sets as the program does), against the same sets written
# as BMP in the same run, and against the BMP run followed by ImageMagick's
# `mogrify -format png` over its files; on the full-size sample disc (drawn
# art, which compresses) and on the noise disc (random pixels, which does
# not). Each process is timed alone (fork to exit, no shell or pipe around
# it); peak resident memory comes from one more run of each under
# /usr/bin/time. Prints per disc the
# median wall times of RUNS runs, the ratios, the bytes written and the
# peak memory; then the method survey (bench/png_methods.cpp) of the BMP
# files, which is how the encoder's method was chosen.
#   bash bench/png.sh            (RUNS=5 by default)
#   CPUS=0,1 bash bench/png.sh   (every process on those processors only)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
runs=${RUNS:-5}
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
work="$src/build/bench-png"
"$src/scripts/deps.sh" test >/dev/null
if ! command -v mogrify >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >/dev/null || true
  $sudo apt-get install -y -q --no-install-recommends imagemagick >/dev/null
fi
cmake -S "$src" -B "$src/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$src/build/release" -j"$(nproc)" --target png-driver png-methods make-sample-disc >/dev/null
bin="$src/build/release"
rm -rf "$work"
mkdir -p "$work"
"$bin/make-sample-disc" "$work/art" --full >/dev/null
"$bin/make-sample-disc" "$work/noise" --full --noise >/dev/null

# timed DIR OUT CMD...: runs CMD in DIR (emptied first) with standard output
# to OUT; prints "wall_us status".
timed() {
  python3 - "$@" <<'PY'
import os, shutil, sys, time
d, out, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
shutil.rmtree(d, ignore_errors=True)
os.makedirs(d)
fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
t0 = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.chdir(d)
    os.dup2(fd, 1)
    os.execvp(cmd[0], cmd)
_, st = os.waitpid(pid, 0)
t1 = time.perf_counter()
print(int((t1 - t0) * 1e6), os.waitstatus_to_exitcode(st))
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
bytes_of() { find "$1" -type f -name "$2" -printf '%s\n' | awk '{s+=$1} END {print s+0}'; }

printf '%-6s %9s %9s %6s %12s %8s %11s %11s %7s %7s %6s\n' disc bmp_ms png_ms ratio bmp+mog_ms speedup \
  png_bytes mog_bytes bmp_kb png_kb files
for disc in art noise; do
  export HALVORN_DRIVE_Q="$work/$disc"
  bt=(); pt=()
  for r in $(seq "$runs"); do
    read -r us st < <(timed "$work/bmp" "$work/bmp.out" "${pin[@]}" "$bin/png-driver" --bmp 1 2 3 4 5 6 7 8)
    [ "$st" -eq 0 ] || { echo "png.sh: the BMP run failed ($st)"; exit 1; }
    bt+=("$us")
    read -r us st < <(timed "$work/png" "$work/png.out" "${pin[@]}" "$bin/png-driver" 1 2 3 4 5 6 7 8)
    [ "$st" -eq 0 ] || { echo "png.sh: the PNG run failed ($st)"; exit 1; }
    pt+=("$us")
  done
  # Peak resident memory, each run once more on its own.
  rm -rf "$work/rss"; mkdir -p "$work/rss"
  bk=$(cd "$work/rss" && /usr/bin/time -f '%M' "${pin[@]}" "$bin/png-driver" --bmp 1 2 3 4 5 6 7 8 2>&1 >/dev/null | tail -1)
  rm -rf "$work/rss"; mkdir -p "$work/rss"
  pk=$(cd "$work/rss" && /usr/bin/time -f '%M' "${pin[@]}" "$bin/png-driver" 1 2 3 4 5 6 7 8 2>&1 >/dev/null | tail -1)
  # The PNG run announces the same pictures, in the same order, as .png.
  sed 's/\.BMP$/.png/' "$work/bmp.out" | cmp -s - "$work/png.out" ||
    { echo "png.sh: the PNG run's lines differ from the BMP run's"; exit 1; }
  files=$(grep -c '^done > ' "$work/png.out")
  # The BMP run again, then mogrify over its files, timed as one.
  t0=$(date +%s%N)
  (cd "$work/bmp" && rm -f ./*.BMP && "${pin[@]}" "$bin/png-driver" --bmp 1 2 3 4 5 6 7 8 >/dev/null &&
    "${pin[@]}" mogrify -format png ./*.BMP)
  t1=$(date +%s%N)
  mog_us=$(( (t1 - t0) / 1000 ))
  bm=$(printf '%s\n' "${bt[@]}" | median); pm=$(printf '%s\n' "${pt[@]}" | median)
  awk -v d=$disc -v b=$bm -v p=$pm -v m=$mog_us -v pb="$(bytes_of "$work/png" '*.png')" \
    -v mb="$(bytes_of "$work/bmp" '*.png')" -v bk=$bk -v k=$pk -v f=$files \
    'BEGIN {printf "%-6s %9.1f %9.1f %6.2f %12.1f %8.1f %11d %11d %7d %7d %6d\n", d, b/1000, p/1000, p/b, m/1000, m/p, pb, mb, bk, k, f}'
  mkdir -p "$work/bmp-$disc"
  (cd "$work/bmp" && mv ./*.BMP "$work/bmp-$disc/")
done

for disc in art noise; do
  printf '\nmethods on the %s disc (one thread)\n' "$disc"
  "$bin/png-methods" "$work/bmp-$disc"
done
