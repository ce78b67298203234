#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite: the
# plain build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded paths under ThreadSanitizer,
# then every fuzz target for a bounded time,
# the installation and Debian package check, and the Windows build with
# its runs under wine.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
"$src/scripts/deps.sh" test
jobs="$(nproc)"
# Each stage's start in seconds since the command began, for the log.
stage() { echo "== $* (at ${SECONDS} s)"; }

# The optimised builds with line tables only (-g1): enough for the
# sanitizers' reports and a debugger's backtrace, and a quarter less time
# to compile than full debugging information.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

stage "build and test"
cmake -S "$src" -B "$src/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_TESTS=ON "${lines_only[@]}" >/dev/null
cmake --build "$src/build/test" -j"$jobs"
ctest --test-dir "$src/build/test" --output-on-failure -j"$jobs"

stage "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$src" -B "$src/build/asan" -DCMAKE_BUILD_TYPE=Debug -DHALVORN_TESTS=ON -DHALVORN_SANITIZE=ON >/dev/null
cmake --build "$src/build/asan" -j"$jobs"
# Every test but the two round trips that repeat the same insertion over
# every set, source kind and option (about 10 processor-minutes under the
# sanitizers, half of this step): they run in the plain build above, and
# the code they reach runs here in the inserter's and the writer's own
# tests. Likewise the manifest's two tests that repeat whole runs for a
# property of the document (its ranges exact under flipped disc bytes, the
# same document from every kind of source): the manifest's paths run here
# in its other tests, and each source's reader in its own. Of the CHDs
# that chdman packs with one codec each, only the default packing, the
# one with 32-frame hunks and the ISO's run here:
# each codec's decoder is fuzzed under the same sanitizers below, from
# seeds packed by chdman with each (cdlz in the default packing).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$src/build/asan" --output-on-failure -j"$jobs" \
  -E '^(EveryKind/InsertIdentity\.|Patch\.EveryPatchMakesOutputFromSourceAndRunsAgree$|Manifest\.(RangesAreExact|SameFromEveryKindOfSource)$|Chdman/ChdEveryChoice\.AsFromTheFolder/(Cdzl|Cdlz|Cdfl|Uncompressed)( |$))'

# The threaded paths once under ThreadSanitizer: the PNG workers (the PNG
# tests), the CHD read-ahead (the CHD tests) and the manifest's workers,
# which write its document as they go (the test of that). A race ends the program
# with an error, which fails its test. Left out: the check of every set's
# pictures as PNG against their BMP files (two minutes of the sanitizer's
# time in the tests' own decoding), whose workers' paths the other PNG
# tests and the command line's PNG run of every set take here too; and the
# CHDs of one codec each, whose decoders do not differ in their threads:
# the default packing and the 32-frame hunks run here.
stage "the threaded paths under ThreadSanitizer"
cmake -S "$src" -B "$src/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_TESTS=ON -DHALVORN_TSAN=ON \
  "${lines_only[@]}" >/dev/null
cmake --build "$src/build/tsan" -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir "$src/build/tsan" --output-on-failure -j"$jobs" -R '^(Png|Chd|CommandLine\.Png|Manifest\.WrittenEarly)' \
  -E '^(PngSets\.EverySetAsPngIsItsBmpPictures$|Chdman/ChdEveryChoice\.AsFromTheFolder/(Cdzl|Cdlz|Cdfl|Uncompressed|FromIso)( |$))'

stage "fuzz every target for a bounded time"
# 60 s for each target, 30 s on fewer than 4 processors, where the targets
# take turns.
fuzz_seconds=60
[ "$jobs" -ge 4 ] || fuzz_seconds=30
bash "$src/scripts/fuzz.sh" "$fuzz_seconds"

stage "the installation and the package"
bash "$src/scripts/check-package.sh"
stage "the Windows build"
# The Windows runs are compared with the Linux programs of the plain build.
HALVORN_LINUX_BUILD="$src/build/test" bash "$src/scripts/check-windows.sh"

stage "all tests passed"
