#!/bin/bash
# Benchmark of a second run: each menu choice of a Release build run again
# in a folder that holds the files of a first run, so that every name
# exists and every picture goes through a temporary file renamed over it.
# The floor (bench/floor.cpp --rename) does the same disc reads and writes
# the same files, each under a temporary name that it then renames, with
# no conversion. Prints, per choice: median wall time of RUNS runs, files
# written, and the ratio program / floor; then the ratio for all eight.
#   bash bench/rerun.sh          (RUNS=5 by default)
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
runs=${RUNS:-5}
work="$src/build/bench-rerun"
"$src/scripts/deps.sh" test >/dev/null
cmake -S "$src" -B "$src/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$src/build/release" -j"$(nproc)" --target halvorn-extract make-sample-disc >/dev/null
mkdir -p "$work"
g++ -O2 -std=c++17 -o "$work/floor" "$src/bench/floor.cpp"
disc="$work/disc"
rm -rf "$disc"
"$src/build/release/make-sample-disc" "$disc" --full >/dev/null
exe="$src/build/release/halvorn-extract"

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
answers() { case $1 in 6|7|8) printf 'Q\n%s\nn\n' "$1" ;; *) printf 'Q\n%s\n' "$1" ;; esac; }

printf '%-6s %10s %10s %7s %9s\n' choice program_ms floor_ms ratio files
total_p=0; total_f=0
for c in 1 2 3 4 5 6 7 8; do
  out="$work/out$c"
  rm -rf "$out"; mkdir -p "$out"
  # The first run: its files are what every timed run replaces.
  ( cd "$out" && answers $c | HALVORN_DRIVE_Q="$disc" "$exe" >"$work/stdout$c" )
  grep -a '^done > ' "$work/stdout$c" | sed 's/^done > //' | while read -r n; do
    printf '%s %s\n' "$n" "$(stat -c %s "$out/$n")"; done >"$work/list$c"
  ptimes=(); ftimes=()
  for r in $(seq "$runs"); do
    t0=$(now_ns)
    ( cd "$out" && answers $c | HALVORN_DRIVE_Q="$disc" "$exe" >/dev/null )
    t1=$(now_ns)
    ptimes+=($(( (t1 - t0) / 1000 )))
    t0=$(now_ns)
    ( cd "$out" && answers $c | "$work/floor" --rename $c "$disc" "$work/list$c" >/dev/null )
    t1=$(now_ns)
    ftimes+=($(( (t1 - t0) / 1000 )))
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
