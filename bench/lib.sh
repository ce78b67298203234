# Shared pieces of the benchmark scripts; source it from bash:
#   . "$(dirname "$0")/lib.sh"; bench_prepare
# bench_prepare builds (incrementally) the Release program, the copying
# floor and the timing launcher, and writes the full-size sample disc once
# per build folder; called again in a script started from one that did it,
# it does nothing. Afterwards these are set and exported:
#   BENCH_SRC   the source tree          BENCH_WORK  build/bench, scratch
#   BENCH_EXE   the Release program      BENCH_DISC  the sample disc folder
#   BENCH_FLOOR the copying floor        TIMEIT      the timing launcher
#   RUNS        runs per measurement (default 5)
# BENCH_EXE set beforehand measures another build of the program (say, an
# older commit's) against the same floor and disc.
# make_rip DIR writes DIR/disc.iso (the sample disc packed by xorriso)
# and a redump-style rip of it, DIR/rip.bin and DIR/rip.cue: MODE1/2352
# data with EDC/ECC, 2 seconds of silence, 60 s of tone, made by the
# tests' own CD image helpers.
# Measuring one run of any program:
#   time_run IN OUT DIR -- PROGRAM ARGS...
# prints "WALL_US PEAK_KB STATUS USER_US SYS_US" (read -r us kb st _)
# with standard input from the file IN, standard output to the file OUT,
# run in the folder DIR (see bench/timeit.cpp); the environment is passed
# on, so HALVORN_DRIVE_Q=... time_run ... works. Only the process itself
# is timed: preparing folders and answer files stays outside the figure.

BENCH_SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_WORK="$BENCH_SRC/build/bench"
BENCH_EXE="${BENCH_EXE:-$BENCH_SRC/build/release/halvorn-extract}"
BENCH_DISC="$BENCH_WORK/disc"
BENCH_FLOOR="$BENCH_WORK/floor"
TIMEIT="$BENCH_WORK/timeit"
RUNS=${RUNS:-5}
export BENCH_SRC BENCH_WORK BENCH_EXE BENCH_DISC BENCH_FLOOR TIMEIT RUNS

bench_prepare() {
  # Once per benchmark: scripts called from bench/run.sh find it done.
  [ "${BENCH_PREPARED:-}" = "$BENCH_SRC" ] && return 0
  "$BENCH_SRC/scripts/deps.sh" test >/dev/null
  cmake -S "$BENCH_SRC" -B "$BENCH_SRC/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BENCH_SRC/build/release" -j2 --target halvorn-extract make-sample-disc >/dev/null
  mkdir -p "$BENCH_WORK"
  g++ -O2 -std=c++17 -o "$BENCH_FLOOR" "$BENCH_SRC/bench/floor.cpp"
  # Static, so that the launcher's own pages counted into the child's
  # peak (the fork copies them) stay small; dynamic where no static libc.
  g++ -O2 -std=c++17 -static -o "$TIMEIT" "$BENCH_SRC/bench/timeit.cpp" 2>/dev/null ||
    g++ -O2 -std=c++17 -o "$TIMEIT" "$BENCH_SRC/bench/timeit.cpp"
  local gen="$BENCH_SRC/build/release/make-sample-disc"
  if [ ! -f "$BENCH_DISC.complete" ] || [ "$gen" -nt "$BENCH_DISC.complete" ]; then
    rm -rf "$BENCH_DISC"
    "$gen" "$BENCH_DISC" --full >/dev/null
    touch "$BENCH_DISC.complete"
  fi
  export BENCH_PREPARED="$BENCH_SRC"
}

time_run() {
  local in=$1 out=$2 dir=$3
  shift 3
  [ "$1" = -- ] && shift
  "$TIMEIT" -i "$in" -o "$out" -C "$dir" -- "$@"
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# An empty folder at $1.
fresh() { rm -rf "$1" && mkdir -p "$1"; }

# The dialogue's answers for menu choice $1 with drive Q (choices 6-8 ask
# the palette question, answered n).
answers() { case $1 in 6|7|8) printf 'Q\n%s\nn\n' "$1" ;; *) printf 'Q\n%s\n' "$1" ;; esac; }

make_rip() {
  local work=$1
  xorriso -as mkisofs -iso-level 1 --norock -quiet -o "$work/disc.iso" "$BENCH_DISC" 2>/dev/null
  cat >"$work/rip.cpp" <<'CPP'
#include <cstdio>
#include "tests/cd_image.h"
#include "tests/support.h"
int main(int, char **argv)
{
    std::string data = raw_sectors_ecc(read_file(argv[1]));
    if (data.empty() || !write_file(argv[2], data + std::string(150 * 2352, '\0') + tone_sectors(60 * 75))) return 1;
    unsigned long n = data.size() / 2352, a = n + 150;
    printf("FILE \"rip.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
           "    INDEX 00 %02lu:%02lu:%02lu\n    INDEX 01 %02lu:%02lu:%02lu\n",
           n / 4500, n / 75 % 60, n % 75, a / 4500, a / 75 % 60, a % 75);
    return 0;
}
CPP
  g++ -O2 -std=c++17 -I"$BENCH_SRC" -DHALVORN_EXE='""' -o "$work/rip" "$work/rip.cpp" \
    "$BENCH_SRC/tests/cd_image.cpp" "$BENCH_SRC/tests/support.cpp" -lcrypto
  "$work/rip" "$work/disc.iso" "$work/rip.bin" >"$work/rip.cue"
}
