#!/bin/bash
# Benchmark of the command line: `halvorn-extract -q -o DIR SOURCE all`
# on the full-size sample disc, every set in one process, against the sum
# of the copying floors of the eight menu choices (bench/floor.cpp),
# measured in the same rounds: each round runs the command line once into
# a fresh folder and the eight floors once each. Prints the medians, the
# ratio and the command line's peak resident memory.
#   bash bench/cli.sh            (RUNS=5 by default; RUNS=11 for figures)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
work=$BENCH_WORK/cli disc=$BENCH_DISC exe=$BENCH_EXE
mkdir -p "$work"

# The floor of a choice needs the listing of the files the choice writes:
# one dialogue run each.
for c in 1 2 3 4 5 6 7 8; do
  fresh "$work/out"
  answers $c >"$work/answers$c"
  read -r _ _ st _ < <(HALVORN_DRIVE_Q="$disc" time_run "$work/answers$c" "$work/stdout$c" "$work/out" -- "$exe")
  [ "$st" = 0 ] || { echo "choice $c of the dialogue ended with $st" >&2; exit 1; }
  grep -a '^done > ' "$work/stdout$c" | sed 's/^done > //' >"$work/names$c"
  (cd "$work/out" && xargs -d '\n' stat -c '%n %s' <"$work/names$c") >"$work/list$c"
done

ctimes=(); ftimes=(); peak=0
for r in $(seq "$RUNS"); do
  fresh "$work/out"
  read -r us kb st _ < <(time_run /dev/null "$work/cli.out" "$work" -- "$exe" -q -o "$work/out" "$disc" all 2>/dev/null)
  [ "$st" = 0 ] || { echo "the command line ended with $st" >&2; exit 1; }
  ctimes+=($us)
  [ "$kb" -gt "$peak" ] && peak=$kb
  if [ "$r" = 1 ]; then
    want=$(cat "$work"/list? | wc -l); have=$(find "$work/out" -type f | wc -l)
    [ "$want" = "$have" ] || { echo "the command line wrote $have files, the choices $want" >&2; exit 1; }
  fi
  sum=0
  for c in 1 2 3 4 5 6 7 8; do
    fresh "$work/out"
    read -r fus _ fst _ < <(time_run /dev/null /dev/null "$work/out" -- "$BENCH_FLOOR" $c "$disc" "$work/list$c")
    [ "$fst" = 0 ] || { echo "floor of choice $c failed" >&2; exit 1; }
    sum=$((sum + fus))
  done
  ftimes+=($sum)
done
cm=$(printf '%s\n' "${ctimes[@]}" | median); fm=$(printf '%s\n' "${ftimes[@]}" | median)
printf '\n%-16s %10s %14s %7s %10s\n' run ms floors_ms ratio peak_kb
awk -v c=$cm -v f=$fm -v k=$peak 'BEGIN {printf "%-16s %10.1f %14.1f %7.2f %10s\n", "cli all", c/1000, f/1000, c/f, k}'
