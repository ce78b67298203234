#!/bin/bash
# Benchmark: what checking every raw sector costs. The full-size sample
# disc as a redump-style MODE1/2352 BIN/CUE (bench/lib.sh make_rip); all
# eight sets in one command-line run from its sheet, with the sector check
# (the default) and with --no-sector-check, the two interleaved, RUNS runs
# each (default 5); prints both medians, the spread (lowest and highest)
# and the ratio checked / unchecked. Then bench/edc_paths.cpp over the
# same sectors: the EDC of every sector by slicing by 8 and by carry-less
# multiplication, and the whole check with the path the program picks.
#   bash bench/sector.sh         (RUNS=5 by default)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
work="$BENCH_WORK/sector"
mkdir -p "$work"
make_rip "$work"
grep -o -m1 -w pclmulqdq /proc/cpuinfo >/dev/null && echo "CPU: PCLMULQDQ present" || echo "CPU: no PCLMULQDQ"

# run_all [OPTION]: one run of all sets from the sheet; its wall time in us.
run_all() {
  local us st
  fresh "$work/out"
  read -r us _ st _ < <(time_run /dev/null /dev/null "$work" -- "$BENCH_EXE" -q "$@" -o "$work/out" "$work/rip.cue" 2>/dev/null)
  [ "$st" = 0 ] || { echo "sector.sh: the run ended with $st" >&2; exit 1; }
  echo "$us"
}

on=() off=()
run_all >/dev/null # the page cache warmed for both
for r in $(seq "$RUNS"); do
  on+=($(run_all))
  off+=($(run_all --no-sector-check))
done
stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.1f %.1f %.1f", a[int((NR+1)/2)]/1000, a[1]/1000, a[NR]/1000}'; }
read -r om olo ohi <<<"$(stats "${on[@]}")"
read -r fm flo fhi <<<"$(stats "${off[@]}")"
printf '%-22s %10s %16s\n' run median_ms "spread_ms"
printf '%-22s %10.1f %16s\n' "checked (default)" "$om" "$olo-$ohi"
printf '%-22s %10.1f %16s\n' "--no-sector-check" "$fm" "$flo-$fhi"
awk -v a="$om" -v b="$fm" 'BEGIN {printf "checked / unchecked: %.3f\n", a / b}'

g++ -O2 -std=c++17 -I"$BENCH_SRC" -o "$work/edc_paths" "$BENCH_SRC/bench/edc_paths.cpp" "$BENCH_SRC/disc/cd_sector.cpp"
"$work/edc_paths" "$work/rip.bin"
