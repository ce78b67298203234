#!/usr/bin/env bash
# What --patch costs: halvorn-insert on the full-size rip (bench/lib.sh
# make_rip) with one changed face, -o OUTPUT alone and with --patch DIR,
# beside the hashing that patch.txt needs (CRC-32, MD5 and SHA-1 of the
# source and the patched track, timed with the system's tools). The
# patches may cost that hashing plus 10% of the insertion run.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
cmake --build "$BENCH_SRC/build/release" -j2 --target halvorn-insert >/dev/null
INS="$BENCH_SRC/build/release/halvorn-insert"
W="$BENCH_WORK/patch"
fresh "$W"
make_rip "$W"
"$BENCH_EXE" -q -o "$W/pics" "$BENCH_DISC" >/dev/null 2>&1 || true
mkdir -p "$W/ed"
python3 - "$W/pics/FACE_012.BMP" "$W/ed/FACE_012.BMP" <<'PY'
import sys
b = bytearray(open(sys.argv[1], 'rb').read()); b[54 + 1024 + 700] ^= 0x21
open(sys.argv[2], 'wb').write(b)
PY
: >"$W/in"
measure() { # label, then the arguments after SOURCE PICTURES
  local label=$1; shift
  for _ in $(seq "$RUNS"); do
    rm -rf "$W/out" "$W/dir"; mkdir -p "$W/out"
    read -r us _ st _ < <(time_run "$W/in" "$W/stdout" "$W" -- "$INS" "$W/rip.cue" "$W/ed" "$@" 2>/dev/null)
    [ "$st" = 0 ] || { echo "$label: exit $st" >&2; exit 1; }
    echo "$us"
  done | median | awk -v l="$label" '{printf "%-28s %8.1f ms\n", l, $1 / 1000}'
}
measure "insert -o" -o "$W/out/o.cue"
measure "insert -o --patch" -o "$W/out/o.cue" --patch "$W/dir"
measure "insert --patch (no -o)" --patch "$W/dir"
"$INS" "$W/rip.cue" "$W/ed" -o "$W/out/o.cue" --force 2>/dev/null
t0=$(date +%s%N)
for f in "$W/rip.bin" "$W/out/o (Track 1).bin"; do md5sum "$f" >/dev/null; sha1sum "$f" >/dev/null; cksum "$f" >/dev/null; done
echo "hashing (md5sum, sha1sum, cksum of both): $(( ($(date +%s%N) - t0) / 1000000 )) ms"
ls -l "$W/dir"
