#!/bin/bash
# Benchmark of halvorn-insert on the full-size sample disc packed as an
# ISO: the identity insertion of every set's unchanged BMP files
# (`halvorn-insert disc.iso PICS -o OUT.iso`) against the
# `halvorn-extract -q -o DIR disc.iso all` run that wrote them, in
# interleaved rounds (one run of each per round, each into a fresh folder,
# the order alternating), medians of RUNS rounds and their ratio. Then a
# BIN/CUE insertion (a redump-style rip of the same disc, one picture
# edited so that sectors are re-coded): its time, its rate over the image
# and its peak resident memory.
#   bash bench/insert.sh            (RUNS=11 by default)
set -euo pipefail
RUNS=${RUNS:-11}
. "$(dirname "$0")/lib.sh"
bench_prepare
cmake --build "$BENCH_SRC/build/release" -j2 --target halvorn-insert >/dev/null
ins=$BENCH_SRC/build/release/halvorn-insert exe=$BENCH_EXE
work=$BENCH_WORK/insert
mkdir -p "$work"
[ -f "$work/rip.cue" ] && [ "$work/rip.cue" -nt "$BENCH_DISC.complete" ] || make_rip "$work"
fresh "$work/pics"
"$exe" -q -o "$work/pics" "$work/disc.iso" all 2>/dev/null

ext=(); put=(); peak_e=0; peak_i=0
one() { # $1: extract or insert
  fresh "$work/out"
  if [ "$1" = extract ]; then
    read -r us kb st _ < <(time_run /dev/null /dev/null "$work" -- "$exe" -q -o "$work/out" "$work/disc.iso" all 2>/dev/null)
  else
    read -r us kb st _ < <(time_run /dev/null /dev/null "$work" -- "$ins" "$work/disc.iso" "$work/pics" -o "$work/out/o.iso" 2>/dev/null)
  fi
  [ "$st" = 0 ] || { echo "the $1 run ended with $st" >&2; exit 1; }
  if [ "$1" = insert ]; then
    cmp -s "$work/disc.iso" "$work/out/o.iso" || { echo "the identity insertion is not the ISO" >&2; exit 1; }
    put+=($us); [ "$kb" -gt "$peak_i" ] && peak_i=$kb
  else
    ext+=($us); [ "$kb" -gt "$peak_e" ] && peak_e=$kb
  fi
  return 0
}
for r in $(seq "$RUNS"); do
  if [ $((r % 2)) = 1 ]; then one extract; one insert; else one insert; one extract; fi
done
em=$(printf '%s\n' "${ext[@]}" | median); im=$(printf '%s\n' "${put[@]}" | median)

# The BIN/CUE: FACE_012 with one pixel changed (its index byte's lowest
# bit flipped in the BMP's rows), written beside the rip.
fresh "$work/edit"
cp "$work/pics/FACE_012.BMP" "$work/edit/"
python3 - "$work/edit/FACE_012.BMP" <<'PY'
import struct, sys
p = sys.argv[1]; b = bytearray(open(p, 'rb').read())
b[struct.unpack_from('<I', b, 10)[0]] ^= 1
open(p, 'wb').write(b)
PY
bin=(); peak_b=0
for r in $(seq 3); do
  fresh "$work/out"
  read -r us kb st _ < <(time_run /dev/null /dev/null "$work" -- "$ins" "$work/rip.cue" "$work/edit" -o "$work/out/o.cue" 2>/dev/null)
  [ "$st" = 0 ] || { echo "the BIN/CUE run ended with $st" >&2; exit 1; }
  bin+=($us); [ "$kb" -gt "$peak_b" ] && peak_b=$kb
done
bm=$(printf '%s\n' "${bin[@]}" | median)
size=$(stat -c %s "$work/rip.bin")

printf '\n%-34s %10s %10s\n' run ms peak_kb
awk -v e=$em -v i=$im -v a=$peak_e -v b=$peak_i -v m=$bm -v c=$peak_b -v s=$size 'BEGIN {
  printf "%-34s %10.1f %10s\n", "halvorn-extract, ISO, all sets", e/1000, a
  printf "%-34s %10.1f %10s\n", "halvorn-insert, ISO, identity", i/1000, b
  printf "ratio %.3f\n", i/e
  printf "%-34s %10.1f %10s\n", "halvorn-insert, BIN/CUE, one edit", m/1000, c
  printf "BIN/CUE image %.1f MB, %.0f MB/s\n", s/1e6, s/1e6/(m/1e6) }'
