#!/bin/bash
# Benchmark: the Windows program under wine against the Linux build, both
# reading the full-size sample disc from the same CHD (the redump-style rip
# of bench/chd.sh packed by `chdman createcd` with its default codecs).
# Wine's own start-up is taken from a `--version` run of the .exe, timed
# the same way, and subtracted: ratio = (wine - wine's start-up) / Linux.
# Beside each, both programs on the same sets from the disc folder (drive
# Q: under wine), which shows what writing the files costs on each
# whatever the source, and the CHD's own cost compared: chd_ratio =
# (wine - wine from the folder) / (Linux - Linux from the folder). Median
# wall times of RUNS runs, the kinds of runs taking turns, for
#   events     the event pictures (21 MB in 169 files), and
#   all        every set (6,834 files).
# Each run is one process of the command line (`-q -o DIR SOURCE SETS`).
# Reading alone: both programs run `--check MANIFEST SOURCE` on the CHD
# (every picture the manifest names read, decoded and hashed, no file
# written), the manifests made once by the Linux build from the same CHD;
# read_ratio = (wine check - wine's start-up) / Linux check. Writing files
# costs wine's server far more than Linux (ratio, wfolder_ms), which is
# no part of reading the CHD: read_ratio is the reading figure.
# Last, the two costs of wine's own that the ratios show: one hand-over
# between two threads (bench/handoff.cpp) and creating one file as the
# folder fills (bench/create_files.cpp), each under wine and on Linux.
#   bash bench/windows.sh          (RUNS=5 by default)
# The .exe is built as scripts/check-windows.sh builds it, with the
# libraries of scripts/windows-deps.sh, in build/windows/mingw;
# BENCH_WINEXE set beforehand measures another build of the .exe instead;
# BENCH_WINEXE_B, a second .exe beside it: its runs under wine take turns
# with the first one's, and its medians make a row SETS/B (the Linux runs
# and wine's start-up shared with the first).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_prepare
src=$BENCH_SRC exe=$BENCH_EXE work="$BENCH_WORK/windows"
root="$src/build/windows"
mkdir -p "$work"

deps="$("$src/scripts/windows-deps.sh")"
cmake -S "$src" -B "$root/mingw" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DHALVORN_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/mingw" -j2 --target halvorn-extract >/dev/null
winexe="${BENCH_WINEXE:-$root/mingw/halvorn-extract.exe}"
winexe_b="${BENCH_WINEXE_B:-}"

if [ ! -f "$work/rip.chd" ] || [ "$BENCH_DISC.complete" -nt "$work/rip.chd" ]; then
  make_rip "$work"
  chdman createcd -f -i "$work/rip.cue" -o "$work/rip.chd" >/dev/null 2>&1
  rm -f "$work/rip.bin"
fi
echo "CHD: $(stat -c %s "$work/rip.chd") bytes, default codecs"

wine=""
for w in wine64 /usr/lib/wine/wine64; do
  command -v "$w" >/dev/null && wine="$(command -v "$w")" && break
done
[ -n "$wine" ] || { echo "windows.sh: wine64 is not installed" >&2; exit 1; }
export WINEPREFIX="$root/prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=""
unset WAYLAND_DISPLAY
[ -d "$WINEPREFIX/dosdevices" ] || timeout 300 "$wine" wineboot --init >/dev/null 2>&1
ln -sfn "$BENCH_DISC" "$WINEPREFIX/dosdevices/q:"
# One wine server for all the runs, as in a user's session: no run pays for
# starting it (one already serving the prefix serves these too).
"${wine%64}server" -p </dev/null >/dev/null 2>&1 || true
trap '"${wine%64}server" -k 2>/dev/null || true' EXIT
winchd="Z:$(tr '/' '\\' <<<"$work/rip.chd")"
winout="Z:$(tr '/' '\\' <<<"$work/out")"
winwork="Z:$(tr '/' '\\' <<<"$work")"
"$wine" "$winexe" --version >/dev/null 2>&1

# The manifests of --check, one a row of sets, written by the Linux build
# from the same CHD.
for sets in ${BENCH_SETS:-events all}; do
  args=()
  [ "$sets" = all ] || args=("$sets")
  fresh "$work/out"
  "$exe" -q -o "$work/out" --manifest "$work/$sets.json" "$work/rip.chd" "${args[@]}" 2>/dev/null ||
    { echo "windows.sh: the Linux build wrote no manifest of $sets" >&2; exit 1; }
done

# one KIND SETS...: one timed run; prints its wall microseconds. A kind
# ending in _b runs BENCH_WINEXE_B.
one() {
  local kind=$1 us st winexe=$winexe
  shift
  case $kind in *_b) kind=${kind%_b} winexe=$winexe_b ;; esac
  fresh "$work/out"
  case $kind in
  linux) read -r us _ st _ < <(time_run /dev/null /dev/null "$work" -- "$exe" -q -o "$work/out" "$work/rip.chd" "$@") ;;
  lfolder) read -r us _ st _ < <(time_run /dev/null /dev/null "$work" -- "$exe" -q -o "$work/out" "$BENCH_DISC" "$@") ;;
  wine) read -r us _ st _ < <(time_run /dev/null /dev/null "$work" -- "$wine" "$winexe" -q -o "$winout" "$winchd" "$@") ;;
  folder) read -r us _ st _ < <(time_run /dev/null /dev/null "$work" -- "$wine" "$winexe" -q -o "$winout" Q: "$@") ;;
  start) read -r us _ st _ < <(time_run /dev/null /dev/null "$work" -- "$wine" "$winexe" --version) ;;
  lcheck) read -r us _ st _ < <(time_run /dev/null /dev/null "$work" -- "$exe" -q --check "$work/$1.json" "$work/rip.chd") ;;
  wcheck) read -r us _ st _ < <(time_run /dev/null /dev/null "$work" -- "$wine" "$winexe" -q --check "$winwork\\$1.json" "$winchd") ;;
  esac
  [ "$st" = 0 ] || { echo "windows.sh: the $kind run ended with $st" >&2; exit 1; }
  case $kind in
  start | lcheck | wcheck) ;;
  *) [ "$(find "$work/out" -type f | wc -l)" -gt 0 ] || { echo "windows.sh: the $kind run wrote nothing" >&2; exit 1; } ;;
  esac
  echo "$us"
}
printf '%-7s %9s %10s %9s %10s %9s %6s %9s %9s %9s %10s\n' sets linux_ms lfolder_ms wine_ms wfolder_ms wstart_ms ratio \
  chd_ratio lcheck_ms wcheck_ms read_ratio
for sets in ${BENCH_SETS:-events all}; do
  args=()
  [ "$sets" = all ] || args=("$sets")
  lt=(); lf=(); wt=(); wf=(); ws=(); lc=(); wc=(); wtb=(); wfb=(); wcb=()
  for r in $(seq "$RUNS"); do
    lt+=("$(one linux "${args[@]}" 2>/dev/null)")
    wt+=("$(one wine "${args[@]}" 2>/dev/null)")
    ws+=("$(one start 2>/dev/null)")
    lf+=("$(one lfolder "${args[@]}" 2>/dev/null)")
    wf+=("$(one folder "${args[@]}" 2>/dev/null)")
    lc+=("$(one lcheck "$sets" 2>/dev/null)")
    wc+=("$(one wcheck "$sets" 2>/dev/null)")
    if [ -n "$winexe_b" ]; then
      wtb+=("$(one wine_b "${args[@]}" 2>/dev/null)")
      wfb+=("$(one folder_b "${args[@]}" 2>/dev/null)")
      wcb+=("$(one wcheck_b "$sets" 2>/dev/null)")
    fi
  done
  m() { printf '%s\n' "$@" | median; }
  row() {
    awk -v n="$1" -v l="$(m "${lt[@]}")" -v lf="$(m "${lf[@]}")" -v w="$2" -v wf="$3" \
      -v s="$(m "${ws[@]}")" -v lc="$(m "${lc[@]}")" -v wc="$4" 'BEGIN {
      printf "%-7s %9.1f %10.1f %9.1f %10.1f %9.1f %6.2f %9.2f %9.1f %9.1f %10.2f\n", n, l/1000, lf/1000, w/1000,
        wf/1000, s/1000, (w-s)/l, (w-wf)/(l-lf), lc/1000, wc/1000, (wc-s)/lc }'
  }
  row "$sets" "$(m "${wt[@]}")" "$(m "${wf[@]}")" "$(m "${wc[@]}")"
  # The spread of each kind: its lowest and highest run, ms.
  sp() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "%.1f-%.1f", a[1]/1000, a[NR]/1000}'; }
  echo "  spread: linux $(sp "${lt[@]}"), lfolder $(sp "${lf[@]}"), wine $(sp "${wt[@]}"), wfolder $(sp "${wf[@]}")," \
    "wstart $(sp "${ws[@]}"), lcheck $(sp "${lc[@]}"), wcheck $(sp "${wc[@]}")"
  if [ -n "$winexe_b" ]; then
    row "$sets/B" "$(m "${wtb[@]}")" "$(m "${wfb[@]}")" "$(m "${wcb[@]}")"
    echo "  spread: wine $(sp "${wtb[@]}"), wfolder $(sp "${wfb[@]}"), wcheck $(sp "${wcb[@]}")"
  fi
done

# What one hand-over between two threads costs, the .exe under wine (its
# mutexes and condition variables, and Win32's SRW locks) and on Linux.
x86_64-w64-mingw32-g++-posix -O2 -static -o "$work/handoff.exe" "$src/bench/handoff.cpp"
g++ -O2 -pthread -o "$work/handoff" "$src/bench/handoff.cpp"
echo "wine:  $("$wine" "$work/handoff.exe" | tr -d '\r' | paste -sd ';' | sed 's/;/; /')"
echo "Linux: $("$work/handoff")"

# What creating one file costs, the .exe's way under wine and Linux's, in
# an empty folder and in one that fills up (the all sets' folder holds
# 6,834 files).
x86_64-w64-mingw32-g++-posix -O2 -static -o "$work/create_files.exe" "$src/bench/create_files.cpp"
g++ -O2 -o "$work/create_files" "$src/bench/create_files.cpp"
fresh "$work/out"
echo "files, wine:  $("$wine" "$work/create_files.exe" "$winout" 500 2000 7000 | tr -d '\r')"
fresh "$work/out"
echo "files, Linux: $("$work/create_files" "$work/out" 500 2000 7000)"
rm -rf "$work/out"
