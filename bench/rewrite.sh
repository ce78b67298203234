#!/bin/bash
# Benchmark: the rewrite of a disc image by disc_write_patched. The
# full-size sample disc is packed by xorriso and ripped into a redump-style
# BIN/CUE (MODE1/2352 with EDC/ECC, 2 seconds of silence, then a tone of
# TONE_S seconds, default 60; TONE_S=4000 makes an image of about 700 MB)
# by bench/lib.sh's make_rip, and packed by `chdman createcd`. Each run
# writes a new BIN/CUE (or ISO) with a few patches in GAME/ITEM.GRP, or
# none; prints the median wall time of RUNS runs, the image bytes written
# per second and the peak resident memory of the process. The floor is
# `cp` of the same BIN.
#   bash bench/rewrite.sh          (RUNS=5, TONE_S=60 by default)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
cmake --build "$BENCH_SRC/build/release" -j2 --target halvorn_disc >/dev/null
work="$BENCH_WORK/rewrite"
mkdir -p "$work"
TONE_S=${TONE_S:-60}
if [ "$TONE_S" != 60 ]; then
  # make_rip's tone is 60 s; a longer image gets more tone after it.
  make_rip "$work"
  python3 - "$work/rip.bin" "$work/rip.cue" "$TONE_S" <<'PY'
import sys
bin_path, cue_path, secs = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(bin_path, 'rb') as f:
    f.seek(-60 * 75 * 2352, 2)
    tone = f.read()
with open(bin_path, 'ab') as f:
    for _ in range(secs // 60 - 1):
        f.write(tone)
PY
else
  make_rip "$work"
fi
chdman createcd -f -i "$work/rip.cue" -o "$work/rip.chd" >/dev/null 2>&1
lib="$BENCH_SRC/build/release"
g++ -O2 -std=c++17 -I"$BENCH_SRC" -o "$work/rewrite" "$BENCH_SRC/bench/rewrite.cpp" \
  "$lib/libhalvorn_disc.a" "$lib/libhalvorn_platform.a" -lz -llzma -lzstd -lFLAC -lpthread
echo "BIN: $(stat -c %s "$work/rip.bin") bytes"

# measure LABEL SOURCE OUTPUT [PATCH...]: RUNS runs, the median.
measure() {
  local label=$1 source=$2 output=$3 t=() peak=0 bytes=0 us kb st
  shift 3
  for r in $(seq "$RUNS"); do
    rm -f "$work/out"/*
    mkdir -p "$work/out"
    read -r us kb st _ < <(time_run /dev/null "$work/report" "$work" -- "$work/rewrite" "$source" "$work/out/$output" "$@")
    [ "$st" = 0 ] || { echo "rewrite.sh: $label ended with $st" >&2; exit 1; }
    t+=($us)
    [ "$kb" -gt "$peak" ] && peak=$kb
    read -r bytes _ <"$work/report"
  done
  local m
  m=$(printf '%s\n' "${t[@]}" | median)
  awk -v l="$label" -v m=$m -v b=$bytes -v p=$peak \
    'BEGIN {printf "%-34s %10.1f %10.0f %12s\n", l, m/1000, b/m, p}'
}

cp_t=()
for r in $(seq "$RUNS"); do
  rm -f "$work/copy.bin"
  read -r us _ _ _ < <(time_run /dev/null /dev/null "$work" -- cp "$work/rip.bin" "$work/copy.bin")
  cp_t+=($us)
done
rm -f "$work/copy.bin"
printf '%-34s %10s %10s %12s\n' run ms MB/s peak_kb
awk -v m=$(printf '%s\n' "${cp_t[@]}" | median) -v b=$(stat -c %s "$work/rip.bin") \
  'BEGIN {printf "%-34s %10.1f %10.0f %12s\n", "floor: cp of the BIN", m/1000, b/m, "-"}'
measure "BIN/CUE, no patch" "$work/rip.cue" o.cue
measure "BIN/CUE, 3 patches" "$work/rip.cue" o.cue GAME/ITEM.GRP 0 4000 GAME/ITEM.GRP 8000 6000 0 0 1
measure "ISO, 3 patches" "$work/disc.iso" o.iso GAME/ITEM.GRP 0 4000 GAME/ITEM.GRP 8000 6000 0 0 1
measure "CHD to BIN/CUE, 3 patches" "$work/rip.chd" o.cue GAME/ITEM.GRP 0 4000 GAME/ITEM.GRP 8000 6000 0 0 1
rm -rf "$work/out"
