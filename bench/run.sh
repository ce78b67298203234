#!/bin/bash
# Benchmark: each menu choice of a Release build on a full-size sample
# disc, against the copying floor (bench/floor.cpp: the same reads and the
# same output files, no conversion). Prints, per choice: median wall time
# of RUNS runs, files and bytes written, peak resident memory, and the
# ratio program / floor; then the ratio for all eight together.
#   bash bench/run.sh            (RUNS=5 by default)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
runs=${RUNS:-5}
work="$src/build/bench"
"$src/scripts/deps.sh" test >/dev/null
cmake -S "$src" -B "$src/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$src/build/release" -j"$(nproc)" --target halvorn-extract make-sample-disc >/dev/null
mkdir -p "$work"
g++ -O2 -std=c++17 -o "$work/floor" "$src/bench/floor.cpp"
disc="$work/disc"
rm -rf "$disc"
"$src/build/release/make-sample-disc" "$disc" --full >/dev/null
exe="$src/build/release/halvorn-extract"

# now_ns: a monotonic clock in nanoseconds.
now_ns() { date +%s%N; }

# median of the numbers on standard input
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

answers() { case $1 in 6|7|8) printf 'Q\n%s\nn\n' "$1" ;; *) printf 'Q\n%s\n' "$1" ;; esac; }

printf '%-6s %10s %10s %7s %12s %9s %10s %6s\n' choice program_ms floor_ms ratio bytes files peak_kb status
total_p=0; total_f=0
for c in 1 2 3 4 5 6 7 8; do
  out="$work/out$c"
  ptimes=(); ftimes=()
  for r in $(seq "$runs"); do
    rm -rf "$out"; mkdir -p "$out"
    t0=$(now_ns)
    ( cd "$out" && answers $c | HALVORN_DRIVE_Q="$disc" /usr/bin/time -f '%M' -o "$work/rss$c" \
        "$exe" >"$work/stdout$c" ) && st=0 || st=$?
    t1=$(now_ns)
    ptimes+=($(( (t1 - t0) / 1000 )))
    # The listing of the files written, in the order announced.
    grep -a '^done > ' "$work/stdout$c" | sed 's/^done > //' | while read -r n; do
      printf '%s %s\n' "$n" "$(stat -c %s "$out/$n")"; done >"$work/list$c"
    rm -rf "$out"; mkdir -p "$out"
    t0=$(now_ns)
    # The floor gets the same answers through the same pipe, so that both
    # runs pay the same for the shell around them.
    ( cd "$out" && answers $c | /usr/bin/time -f '%M' -o "$work/frss$c" \
        "$work/floor" $c "$disc" "$work/list$c" >/dev/null )
    t1=$(now_ns)
    ftimes+=($(( (t1 - t0) / 1000 )))
  done
  pm=$(printf '%s\n' "${ptimes[@]}" | median); fm=$(printf '%s\n' "${ftimes[@]}" | median)
  files=$(wc -l <"$work/list$c"); bytes=$(awk '{s+=$2} END {print s+0}' "$work/list$c")
  total_p=$((total_p + pm)); total_f=$((total_f + fm))
  awk -v c=$c -v p=$pm -v f=$fm -v b="$bytes" -v n="$files" -v m="$(cat "$work/rss$c")" -v s=$st \
    'BEGIN {printf "%-6s %10.1f %10.1f %7.2f %12s %9s %10s %6s\n", c, p/1000, f/1000, p/f, b, n, m, s}'
done
awk -v p=$total_p -v f=$total_f 'BEGIN {printf "%-6s %10.1f %10.1f %7.2f\n", "all", p/1000, f/1000, p/f}'

# Choice 8 read straight from disc images of the same tree (an ISO packed
# by xorriso with plain ISO 9660 names, and the same sectors as a raw
# MODE1 BIN), against the same choice from the folder.
iso="$work/disc.iso"
xorriso -as mkisofs -iso-level 1 --norock -quiet -o "$iso" "$disc" 2>/dev/null
python3 - "$iso" "$work/disc.bin" <<'PY'
import sys
# 2048-byte sectors as raw 2352-byte MODE1 sectors: sync, BCD address
# (2 seconds of lead-in added), mode byte, data, zeros for EDC/ECC.
bcd = lambda v: (v // 10) << 4 | v % 10
src, dst = open(sys.argv[1], 'rb'), open(sys.argv[2], 'wb')
lba = 0
while True:
    data = src.read(2048)
    if not data:
        break
    f = lba + 150
    head = b'\x00' + b'\xff' * 10 + b'\x00' + bytes([bcd(f // 4500), bcd(f // 75 % 60), bcd(f % 75), 1])
    dst.write(head + data.ljust(2048, b'\x00') + b'\x00' * 288)
    lba += 1
PY
printf '\n%-6s %10s %10s %7s\n' source ms folder_ms ratio
for src_kind in iso bin; do
  img="$work/disc.$src_kind"
  itimes=(); dtimes=()
  for r in $(seq "$runs"); do
    for kind in image folder; do
      root="$disc"; [ $kind = image ] && root="$img"
      rm -rf "$work/out8"; mkdir -p "$work/out8"
      t0=$(now_ns)
      ( cd "$work/out8" && answers 8 | HALVORN_DRIVE_Q="$root" "$exe" >/dev/null )
      t1=$(now_ns)
      if [ $kind = image ]; then itimes+=($(( (t1 - t0) / 1000 ))); else dtimes+=($(( (t1 - t0) / 1000 ))); fi
    done
  done
  im=$(printf '%s\n' "${itimes[@]}" | median); dm=$(printf '%s\n' "${dtimes[@]}" | median)
  awk -v k="8/$src_kind" -v i=$im -v d=$dm 'BEGIN {printf "%-6s %10.1f %10.1f %7.2f\n", k, i/1000, d/1000, i/d}'
done
