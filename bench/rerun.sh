#!/bin/bash
# Benchmark of a second run: each menu choice of a Release build run again
# in a folder that holds the files of a first run, so that every name
# exists and every picture goes through a temporary file renamed over it.
# The floor (bench/floor.cpp --rename) does the same disc reads and writes
# the same files, each under a temporary name that it then renames, with
# no conversion. Each process is timed alone (bench/lib.sh). Prints, per
# choice: median wall time of RUNS runs, files written, and the ratio
# program / floor; then the ratio for all eight.
#   bash bench/rerun.sh          (RUNS=5 by default)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
work=$BENCH_WORK/rerun disc=$BENCH_DISC exe=$BENCH_EXE
mkdir -p "$work"

printf '%-6s %10s %10s %7s %9s\n' choice program_ms floor_ms ratio files
total_p=0; total_f=0
for c in 1 2 3 4 5 6 7 8; do
  out="$work/out$c"
  fresh "$out"
  answers $c >"$work/answers$c"
  # The first run: its files are what every timed run replaces.
  HALVORN_DRIVE_Q="$disc" time_run "$work/answers$c" "$work/stdout$c" "$out" -- "$exe" >/dev/null
  grep -a '^done > ' "$work/stdout$c" | sed 's/^done > //' >"$work/names$c"
  (cd "$out" && xargs -d '\n' stat -c '%n %s' <"$work/names$c") >"$work/list$c"
  ptimes=(); ftimes=()
  for r in $(seq "$RUNS"); do
    read -r us _ _ _ < <(HALVORN_DRIVE_Q="$disc" time_run "$work/answers$c" /dev/null "$out" -- "$exe")
    ptimes+=($us)
    read -r us _ _ _ < <(time_run /dev/null /dev/null "$out" -- "$BENCH_FLOOR" --rename $c "$disc" "$work/list$c")
    ftimes+=($us)
  done
  # Both leave the same names: the first run's files, nothing more.
  left=$(find "$out" -mindepth 1 | wc -l)
  files=$(wc -l <"$work/list$c")
  [ "$left" -eq "$files" ] || { echo "rerun: $left entries in $out, want $files"; exit 1; }
  pm=$(printf '%s\n' "${ptimes[@]}" | median); fm=$(printf '%s\n' "${ftimes[@]}" | median)
  total_p=$((total_p + pm)); total_f=$((total_f + fm))
  awk -v c=$c -v p=$pm -v f=$fm -v n="$files" \
    'BEGIN {printf "%-6s %10.1f %10.1f %7.2f %9s\n", c, p/1000, f/1000, p/f, n}'
done
awk -v p=$total_p -v f=$total_f 'BEGIN {printf "%-6s %10.1f %10.1f %7.2f\n", "all", p/1000, f/1000, p/f}'
