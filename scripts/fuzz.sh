#!/bin/bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every target of the fuzz build for a
# bounded time, each from the seed folder of its name when the sample-disc
# generator writes one. Fails when a target reports a finding (a crash, a
# sanitizer report, a leak, an input slower than the timeout, memory above
# the limit); the input that caused it is kept in build/fuzz/artifacts.
#
#   scripts/fuzz.sh [SECONDS]     time per target, 60 by default
# The build folder is build/fuzz, or $HALVORN_FUZZ_BUILD when set.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="${HALVORN_FUZZ_BUILD:-$src/build/fuzz}"
# Absolute: the targets run in a scratch folder of their own, so every path
# handed to them must not depend on the current folder.
mkdir -p "$build"
build="$(cd "$build" && pwd)"

echo "== build the fuzz targets"
# Line tables only (-g1): enough for the sanitizers' stack traces, and a
# quarter less time to compile than full debugging information.
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
# The targets and the two programs that make their seeds.
fuzz_targets=()
for f in "$src"/tests/fuzz/*.cpp; do fuzz_targets+=("$(basename "$f" .cpp)"); done
cmake --build "$build" -j"$(nproc)" --target "${fuzz_targets[@]}" halvorn-extract make-sample-disc

seeds="$build/seeds"
rm -rf "$seeds"
"$build/make-sample-disc" --seeds "$seeds" >/dev/null

# Seeds of the disc-image target: a small tree packed by xorriso with
# plain ISO 9660 names, its sectors from 16 on behind a selector byte
# (0 ISO, 1 raw MODE1, 2 raw MODE2), and a CUE sheet behind selector 3.
# Some sixty tiny files make the GAME directory span several sectors.
tree="$build/seed-tree"
rm -rf "$tree"
mkdir -p "$tree/GAME" "$tree/EVENT"
head -c 3000 "$seeds/fuzz_title/$(ls "$seeds/fuzz_title" | head -1)" >"$tree/GAME/ITEM.GRP"
printf '0123456789%.0s' $(seq 10) >"$tree/0"
head -c 3000 /dev/zero | tr '\0' '\125' >"$tree/EVENT/EV001.BMP"
for i in $(seq -w 0 59); do printf '%s' "$i" >"$tree/GAME/A0$i.BIN"; done
mkdir -p "$seeds/fuzz_disc_image"
xorriso -as mkisofs -iso-level 1 --norock -no-pad -quiet -o "$build/seed.iso" "$tree" 2>/dev/null
for k in 0 1 2; do
  (printf "\\x0$k"; tail -c +32769 "$build/seed.iso") >"$seeds/fuzz_disc_image/seed$k"
done
printf '\x03FILE "disc.img" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n' \
  >"$seeds/fuzz_disc_image/seed3"
# Seeds of the CHD target: the same small tree's ISO packed by chdman
# with its default codecs, with one codec each, uncompressed, and with
# 32-frame hunks.
mkdir -p "$seeds/fuzz_chd"
for opt in default "-c cdzl" "-c cdfl" "-c none" "-hs 78336"; do
  name="seed-$(printf '%s' "$opt" | tr -c 'a-z0-9' '_')"
  [ "$opt" = default ] && opt=""
  # shellcheck disable=SC2086
  chdman createcd -f $opt -i "$build/seed.iso" -o "$seeds/fuzz_chd/$name.chd" >/dev/null 2>&1
done
# Seeds of the manifest target: the manifests of two small sets of the
# sample disc, BMP and PNG.
mkdir -p "$seeds/fuzz_manifest"
rm -rf "$build/seed-disc" "$build/seed-out"
"$build/make-sample-disc" "$build/seed-disc" >/dev/null
"$build/halvorn-extract" -q -o "$build/seed-out" --manifest "$seeds/fuzz_manifest/items.json" \
  "$build/seed-disc" items 2>/dev/null
"$build/halvorn-extract" -q -f png -o "$build/seed-out" --manifest "$seeds/fuzz_manifest/screens.json" \
  "$build/seed-disc" screens 2>/dev/null
# Seeds of the picture readers: the items and the screens of the sample
# disc as BMP and as PNG files (4 bits, 8 bits, 24 bits).
rm -rf "$build/seed-disc" "$build/seed-pics"
"$build/make-sample-disc" "$build/seed-disc" >/dev/null
"$build/halvorn-extract" -q -o "$build/seed-pics" "$build/seed-disc" items screens 2>/dev/null
"$build/halvorn-extract" -q -o "$build/seed-pics" -f png --transparent=all "$build/seed-disc" items screens 2>/dev/null
mkdir -p "$seeds/fuzz_picture_read"
cp "$build/seed-pics"/ITEM_0[1-3].* "$build/seed-pics"/GMOVER_*.* "$seeds/fuzz_picture_read/"
mkdir -p "$build/artifacts"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

targets=()
for exe in "$build"/fuzz_*; do
  [ -f "$exe" ] && [ -x "$exe" ] && targets+=("$exe")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets in $build" >&2
  exit 1
fi

# One target per processor at a time: each is one process of its own, so
# two cores fuzz two targets in the time of one.
fuzz_one() {
  local exe="$1" name corpus log
  name="$(basename "$exe")"
  # New inputs go to a corpus folder of the target's own, kept between runs;
  # the seeds are only read.
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  log="$build/artifacts/$name.log"
  # Standard output is closed: the extractors announce every file there.
  if "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -close_fd_mask=1 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" >"$log" 2>&1; then
    echo "== fuzzed $name for ${seconds} s: $(grep -E '^stat::number_of_executed_units' "$log" | tr -s ' ')"
  else
    echo "FINDING in $name (log: $log)"
    tail -n 60 "$log"
    return 1
  fi
}

failed=0
width="$(nproc)"
running=0
for exe in "${targets[@]}"; do
  if [ "$running" -ge "$width" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$exe" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

if [ "$failed" -ne 0 ]; then
  echo "== fuzzing found faults"
  exit 1
fi
echo "== fuzzing found nothing"
