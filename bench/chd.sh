#!/bin/bash
# Benchmark: reading the disc from a CHD. The full-size sample disc is
# packed by xorriso, ripped into a redump-style BIN/CUE (MODE1/2352 with
# EDC/ECC, then an audio track with a tone) by the tests' own CD image
# helpers, and packed by `chdman createcd` with its default codecs. The
# floor is the same run from the BIN/CUE. Prints, first, the decodes of
# one run of each (hunks decoded, decoded more than once, decoded and never
# read); then the median wall times and their spread (lowest-highest) of
# RUNS interleaved runs for choice 8 and for all eight sets, from the
# BIN/CUE, from the CHD, and by way of `chdman extractcd` followed by the
# run from its BIN/CUE; the ratios CHD / BIN-CUE and (extractcd + BIN-CUE)
# / CHD; and the peak resident memory of the CHD runs. Each run is one
# process of the command line (`-q -o DIR SOURCE generals`, or `all`),
# timed alone by bench/lib.sh.
#   bash bench/chd.sh            (RUNS=5 by default)
#   taskset -c 0,1 bash bench/chd.sh    the same on two processors
#   BENCH_BEFORE=EXE bash bench/chd.sh  also times EXE (another build, say
#     the one before a change) on the same CHD in the same rounds, for
#     before/cue and before_ms columns taken under the same load
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
src=$BENCH_SRC exe=$BENCH_EXE disc=$BENCH_DISC work="$BENCH_WORK/chd"
mkdir -p "$work"
make_rip "$work"
chdman createcd -f -i "$work/rip.cue" -o "$work/rip.chd" >/dev/null 2>&1
echo "CHD: $(stat -c %s "$work/rip.chd") bytes from a BIN of $(stat -c %s "$work/rip.bin") bytes"
chdman info -v -i "$work/rip.chd" | sed -n '/Hunks  Percent/,$p'

# run_sets ROOT SETS...: one run of the command line over ROOT writing the
# sets into a fresh folder; prints "WALL_US PEAK_KB" of that process.
run_sets() {
  local root=$1 us kb st run_exe=${RUN_EXE:-$exe}
  shift
  fresh "$work/out"
  read -r us kb st _ < <(time_run /dev/null /dev/null "$work" -- "$run_exe" -q -o "$work/out" "$root" "$@" 2>/dev/null)
  [ "$st" = 0 ] || { echo "chd.sh: the run from $root ended with $st" >&2; exit 1; }
  echo "$us $kb"
}

# The decodes of one run of each: the reader counts them when
# HALVORN_CHD_STATS is set (see disc/chd.h), the program's output
# unchanged.
for sets in "generals" "all"; do
  fresh "$work/out"
  HALVORN_CHD_STATS=1 "$exe" -q -o "$work/out" "$work/rip.chd" $sets 2>"$work/stats" >/dev/null ||
    { echo "chd.sh: the counted run failed" >&2; exit 1; }
  echo "$sets: $(grep '^chd: ' "$work/stats")"
done
echo

# The spread of a measurement: its lowest and highest run, in ms.
spread() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.1f-%.1f", a[1]/1000, a[NR]/1000}'; }

printf '%-10s %10s %12s %10s %12s %12s %9s %10s %12s\n' sets bincue_ms spread chd_ms spread extract_ms chd/cue extract/chd chd_peak_kb
for sets in "generals" "all"; do
  cue_t=(); chd_t=(); x_t=(); b_t=(); peak=0
  for r in $(seq "$RUNS"); do
    read -r us _ < <(run_sets "$work/rip.cue" $sets); cue_t+=($us)
    read -r us kb < <(run_sets "$work/rip.chd" $sets); chd_t+=($us)
    [ "$kb" -gt "$peak" ] && peak=$kb
    if [ -n "${BENCH_BEFORE:-}" ]; then
      read -r us _ < <(RUN_EXE=$BENCH_BEFORE run_sets "$work/rip.chd" $sets); b_t+=($us)
    fi
    # The extracted BIN/CUE is made afresh each time, as a user would.
    rm -f "$work/x.cue" "$work/x.bin"
    read -r xus _ _ _ < <(time_run /dev/null /dev/null "$work" -- \
      chdman extractcd -f -i "$work/rip.chd" -o "$work/x.cue" -ob "$work/x.bin" 2>/dev/null)
    read -r us _ < <(run_sets "$work/x.cue" $sets); x_t+=($((xus + us)))
  done
  cm=$(printf '%s\n' "${cue_t[@]}" | median)
  hm=$(printf '%s\n' "${chd_t[@]}" | median)
  xm=$(printf '%s\n' "${x_t[@]}" | median)
  label=$([ "$sets" = generals ] && echo "choice 8" || echo "all eight")
  awk -v l="$label" -v c=$cm -v h=$hm -v x=$xm -v p=$peak -v cs="$(spread "${cue_t[@]}")" -v hs="$(spread "${chd_t[@]}")" \
    'BEGIN {printf "%-10s %10.1f %12s %10.1f %12s %12.1f %9.2f %10.2f %12s\n", l, c/1000, cs, h/1000, hs, x/1000, h/c, x/h, p}'
  if [ -n "${BENCH_BEFORE:-}" ]; then
    bm=$(printf '%s\n' "${b_t[@]}" | median)
    awk -v l="$label" -v c=$cm -v b=$bm -v bs="$(spread "${b_t[@]}")" \
      'BEGIN {printf "%-10s before_ms %.1f spread %s before/cue %.2f\n", l, b/1000, bs, b/c}'
  fi
done
rm -f "$work/x.bin" "$work/rip.bin.tmp"
