#!/bin/bash
# Benchmark: each menu choice of a Release build on a full-size sample
# disc, against the copying floor (bench/floor.cpp: the same disc files
# opened, read with one pread each and closed, the same output files
# created, written with one write each and closed, no conversion). Each
# process is timed alone by bench/timeit (fork, exec, wait4, monotonic
# clock; peak memory from wait4's rusage), so no shell or pipe is in the
# figures. Prints, per choice: median wall time of RUNS runs of each and
# its spread (lowest-highest run), files and bytes written, the program's
# peak resident memory, its exit status and the ratio program / floor;
# then the ratio for all eight.
#   bash bench/run.sh            (RUNS=5 by default; RUNS=11 for figures)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
work=$BENCH_WORK disc=$BENCH_DISC exe=$BENCH_EXE

# The spread of a measurement: its lowest and highest run, in ms.
spread() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.1f-%.1f", a[1]/1000, a[NR]/1000}'; }

printf '%-6s %10s %12s %10s %12s %7s %12s %9s %10s %6s\n' choice program_ms spread floor_ms spread ratio bytes files peak_kb status
total_p=0; total_f=0
for c in 1 2 3 4 5 6 7 8; do
  out="$work/out$c"
  answers $c >"$work/answers$c"
  ptimes=(); ftimes=()
  for r in $(seq "$RUNS"); do
    fresh "$out"
    read -r us kb st _ < <(HALVORN_DRIVE_Q="$disc" time_run "$work/answers$c" "$work/stdout$c" "$out" -- "$exe")
    ptimes+=($us)
    # The listing of the files written, in the order announced (every run
    # writes the same files).
    if [ "$r" = 1 ]; then
      grep -a '^done > ' "$work/stdout$c" | sed 's/^done > //' >"$work/names$c"
      (cd "$out" && xargs -d '\n' stat -c '%n %s' <"$work/names$c") >"$work/list$c"
    fi
    fresh "$out"
    read -r fus fkb fst _ < <(time_run /dev/null /dev/null "$out" -- "$BENCH_FLOOR" $c "$disc" "$work/list$c")
    ftimes+=($fus)
    # The floor must have written what the program wrote, or it is no floor.
    if [ "$r" = 1 ]; then
      [ "$fst" = 0 ] && (cd "$out" && xargs -d '\n' stat -c '%n %s' <"$work/names$c") | cmp -s - "$work/list$c" ||
        { echo "floor of choice $c does not write the program's files" >&2; exit 1; }
    fi
  done
  pm=$(printf '%s\n' "${ptimes[@]}" | median); fm=$(printf '%s\n' "${ftimes[@]}" | median)
  files=$(wc -l <"$work/list$c"); bytes=$(awk '{s+=$2} END {print s+0}' "$work/list$c")
  total_p=$((total_p + pm)); total_f=$((total_f + fm))
  awk -v c=$c -v p=$pm -v f=$fm -v b="$bytes" -v n="$files" -v m="$kb" -v s=$st \
    -v ps="$(spread "${ptimes[@]}")" -v fs="$(spread "${ftimes[@]}")" \
    'BEGIN {printf "%-6s %10.1f %12s %10.1f %12s %7.2f %12s %9s %10s %6s\n", c, p/1000, ps, f/1000, fs, p/f, b, n, m, s}'
done
awk -v p=$total_p -v f=$total_f 'BEGIN {printf "%-6s %10.1f %12s %10.1f %12s %7.2f\n", "all", p/1000, "", f/1000, "", p/f}'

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
  for r in $(seq "$RUNS"); do
    for kind in image folder; do
      root="$disc"; [ $kind = image ] && root="$img"
      fresh "$work/out8"
      read -r us kb st _ < <(HALVORN_DRIVE_Q="$root" time_run "$work/answers8" /dev/null "$work/out8" -- "$exe")
      if [ $kind = image ]; then itimes+=($us); else dtimes+=($us); fi
    done
  done
  im=$(printf '%s\n' "${itimes[@]}" | median); dm=$(printf '%s\n' "${dtimes[@]}" | median)
  awk -v k="8/$src_kind" -v i=$im -v d=$dm 'BEGIN {printf "%-6s %10.1f %10.1f %7.2f\n", k, i/1000, d/1000, i/d}'
done

# The benchmarks of other features, one line each, on the same build and
# disc.
bash "$BENCH_SRC/bench/cli.sh"
echo
bash "$BENCH_SRC/bench/rerun.sh"

# Others are added the same way, e.g.
#   bash "$BENCH_SRC/bench/png.sh"
# run on the same build and disc: they source bench/lib.sh, whose
# bench_prepare then finds everything done, and time with time_run.
