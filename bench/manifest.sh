#!/bin/bash
# Benchmark of the manifest: `halvorn-extract -q -o DIR SOURCE all` with
# and without `--manifest DIR/manifest.json`, on the full-size sample disc,
# in interleaved rounds (one run of each per round, each into a fresh
# folder, the order alternating), so that the machine's drift touches both
# alike. Prints the medians of RUNS rounds, the ratio, each one's peak
# resident memory, the spread (fastest and slowest run of each) and the
# machine's load average before and after, since the ratio moves with the
# load: the manifest's hashes run on worker threads that want free cores.
# FORMAT=png measures PNG files instead of BMP. BENCH_EXE_B=OTHER_BUILD
# runs another build's two runs in the same rounds (its rows marked "B:"),
# so that a change is measured against the build before it at the same
# moment of the machine's load.
#   bash bench/manifest.sh            (RUNS=11 by default)
set -euo pipefail
RUNS=${RUNS:-11}
. "$(dirname "$0")/lib.sh"
bench_prepare
work=$BENCH_WORK/manifest disc=$BENCH_DISC exe=$BENCH_EXE
format=${FORMAT:-bmp}
mkdir -p "$work"

exe_b=${BENCH_EXE_B:-}
plain=(); with=(); peak_p=0; peak_m=0
plain_b=(); with_b=(); peak_pb=0; peak_mb=0
load_before=$(cut -d' ' -f1 /proc/loadavg)
one() { # $1: plain or manifest; $2: the program (default the build measured)
  local exe_run=${2:-$exe}
  fresh "$work/out"
  local args=(-q -f "$format" -o "$work/out")
  [ "$1" = manifest ] && args+=(--manifest "$work/out/manifest.json")
  read -r us kb st _ < <(time_run /dev/null /dev/null "$work" -- "$exe_run" "${args[@]}" "$disc" all 2>/dev/null)
  [ "$st" = 0 ] || { echo "the $1 run ended with $st" >&2; exit 1; }
  if [ -n "${2:-}" ]; then
    if [ "$1" = manifest ]; then with_b+=($us); [ "$kb" -gt "$peak_mb" ] && peak_mb=$kb; else plain_b+=($us); [ "$kb" -gt "$peak_pb" ] && peak_pb=$kb; fi
  elif [ "$1" = manifest ]; then with+=($us); [ "$kb" -gt "$peak_m" ] && peak_m=$kb; else plain+=($us); [ "$kb" -gt "$peak_p" ] && peak_p=$kb; fi
  return 0
}
for r in $(seq "$RUNS"); do
  if [ $((r % 2)) = 1 ]; then one plain; one manifest; else one manifest; one plain; fi
  if [ -n "$exe_b" ]; then
    if [ $((r % 2)) = 1 ]; then one manifest "$exe_b"; one plain "$exe_b"; else one plain "$exe_b"; one manifest "$exe_b"; fi
  fi
done
pm=$(printf '%s\n' "${plain[@]}" | median); mm=$(printf '%s\n' "${with[@]}" | median)
spread() { sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.1f-%.1f", lo/1000, hi/1000}'; }
ps=$(printf '%s\n' "${plain[@]}" | spread); ms=$(printf '%s\n' "${with[@]}" | spread)
printf '\n%-22s %10s %10s %14s\n' run ms peak_kb spread_ms
awk -v p=$pm -v m=$mm -v a=$peak_p -v b=$peak_m -v f=$format -v ps=$ps -v ms=$ms 'BEGIN {
  printf "%-22s %10.1f %10s %14s\n", "all, " f, p/1000, a, ps
  printf "%-22s %10.1f %10s %14s\n", "all, " f ", --manifest", m/1000, b, ms
  printf "ratio %.3f\n", m/p }'
if [ -n "$exe_b" ]; then
  pb=$(printf '%s\n' "${plain_b[@]}" | median); mb=$(printf '%s\n' "${with_b[@]}" | median)
  psb=$(printf '%s\n' "${plain_b[@]}" | spread); msb=$(printf '%s\n' "${with_b[@]}" | spread)
  awk -v p=$pb -v m=$mb -v a=$peak_pb -v b=$peak_mb -v f=$format -v ps=$psb -v ms=$msb 'BEGIN {
    printf "%-22s %10.1f %10s %14s\n", "B: all, " f, p/1000, a, ps
    printf "%-22s %10.1f %10s %14s\n", "B: all, " f ", --manifest", m/1000, b, ms
    printf "B: ratio %.3f\n", m/p }'
fi
echo "load average $load_before before, $(cut -d' ' -f1 /proc/loadavg) after ($(nproc) cores)"
