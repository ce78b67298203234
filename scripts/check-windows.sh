#!/bin/bash
# The Windows build: cross-compiles halvorn-extract.exe with mingw-w64
# (warnings as errors), then runs it under wine with a drive letter mapped
# to the sample disc through the prefix's dosdevices, and compares every
# run with the Linux build on the same disc: standard output byte for
# byte, exit status, and the files written (names and bytes).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
"$src/scripts/deps.sh" test
root="$src/build/windows"
jobs="$(nproc)"

fail() {
  echo "check-windows: $*"
  exit 1
}

echo "== Windows build (mingw-w64) and its runs under wine"
cmake -S "$src" -B "$root/mingw" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$root/mingw" -j"$jobs" >/dev/null
exe="$root/mingw/halvorn-extract.exe"
[ -f "$exe" ] || fail "no $exe"
built="$(find "$root/mingw" -maxdepth 1 -type f \( -name '*.exe' -o -perm -u+x \) -printf '%f\n' | sort)"
[ "$built" = halvorn-extract.exe ] || fail "the Windows build made more than the program: $built"
# Linked statically: only system DLLs, so the .exe runs on its own.
dlls="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')"
for d in $dlls; do
  case "${d,,}" in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*) ;;
    *) fail "halvorn-extract.exe needs $d" ;;
  esac
done
echo "built: halvorn-extract.exe ($(stat -c %s "$exe") bytes), imports: $dlls"

# The Linux build and the sample discs it runs on.
cmake -S "$src" -B "$root/linux" -DCMAKE_BUILD_TYPE=Release -DHALVORN_TESTS=OFF >/dev/null
cmake --build "$root/linux" -j"$jobs" --target halvorn-extract make-sample-disc >/dev/null
linux="$root/linux/halvorn-extract"
rm -rf "$root/disc" "$root/disc-missing" "$root/runs"
"$root/linux/make-sample-disc" "$root/disc" >/dev/null
"$root/linux/make-sample-disc" "$root/disc-missing" --omit GAME/FLD004.BIN >/dev/null

wine=""
for w in wine64 /usr/lib/wine/wine64; do
  if command -v "$w" >/dev/null; then
    wine="$(command -v "$w")"
    break
  fi
done
[ -n "$wine" ] || fail "wine64 is not installed"
export WINEPREFIX="$root/prefix" WINEDEBUG=-all WINEARCH=win64
# No display, no Mono or Gecko installer: a console program needs neither.
export WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=""
unset WAYLAND_DISPLAY
mkdir -p "$root/log"
if [ ! -d "$WINEPREFIX/dosdevices" ]; then
  echo "creating the wine prefix (first start takes a while)"
  timeout 300 "$wine" wineboot --init >"$root/log/wineboot.txt" 2>&1 ||
    fail "wineboot failed: $(tail -5 "$root/log/wineboot.txt")"
fi
[ -d "$WINEPREFIX/dosdevices" ] || fail "wine made no dosdevices in $WINEPREFIX"
ln -sfn "$root/disc" "$WINEPREFIX/dosdevices/q:"
ln -sfn "$root/disc-missing" "$WINEPREFIX/dosdevices/r:"

mismatch=0
files_seen=0
# judge NAME WHAT LINUX_STATUS WINE_STATUS LINUX_OUT WINE_OUT: compares the
# two runs kept in runs/NAME (exit status, the outputs given, the files
# written), prints one line and sets mismatch when they differ.
judge() {
  local name=$1 what=$2 lstatus=$3 wstatus=$4 lout=$5 wout=$6
  local run="$root/runs/$1" verdict=same nfiles
  nfiles="$(find "$run/linux" -type f | wc -l)"
  files_seen=$((files_seen + nfiles))
  if [ "$lstatus" -ne "$wstatus" ]; then
    verdict="exit status differs: Linux $lstatus, wine $wstatus ($(head -c 300 "$run/wine.err"))"
  elif ! cmp -s "$lout" "$wout"; then
    verdict="standard output differs ($( (cmp "$lout" "$wout" 2>&1 || true) | sed 's/.* differ: //'))"
  elif ! diff -r -q "$run/linux" "$run/wine" >"$run/diff.txt"; then
    verdict="written files differ: $(head -3 "$run/diff.txt" | tr '\n' ' ')"
  fi
  [ "$verdict" = same ] || mismatch=1
  printf '%-12s %-48s stdout %6d bytes, exit %3d, %4d files: %s\n' \
    "$name" "$what" "$(stat -c %s "$run/linux.out")" "$lstatus" "$nfiles" "$verdict"
}

# name | drive answer line and menu answer | what it shows
cases=(
  "faces|Q\n2\n|choice 2 from Q:"
  "items|q\n3\n|choice 3 with a lower-case letter"
  "fld|Q\n5\n|choice 5"
  "fld-missing|R\n5\n|choice 5 on a disc without GAME/FLD004.BIN"
  "no-disc|S\n3\n|choice 3 from a letter that names nothing"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name input what <<<"$c"
  run="$root/runs/$name"
  mkdir -p "$run/linux" "$run/wine"
  lstatus=0
  (cd "$run/linux" &&
    printf "$input" | env -u HALVORN_DRIVE_S HALVORN_DRIVE_Q="$root/disc" HALVORN_DRIVE_R="$root/disc-missing" \
      "$linux" >"$run/linux.out") || lstatus=$?
  wstatus=0
  (cd "$run/wine" &&
    printf "$input" | env -u HALVORN_DRIVE_Q -u HALVORN_DRIVE_R \
      timeout 120 "$wine" "$exe" >"$run/wine.out" 2>"$run/wine.err") || wstatus=$?
  # Both runs must have got as far as the program's own title.
  head -c 20 "$run/linux.out" | grep -q '^Halvorn -SegaSaturn-' || fail "$name: the Linux build printed no title"
  head -c 20 "$run/wine.out" | grep -q '^Halvorn -SegaSaturn-' ||
    fail "$name: the .exe printed no title under wine (exit $wstatus): $(head -c 400 "$run/wine.err")"
  judge "$name" "$what" "$lstatus" "$wstatus" "$run/linux.out" "$run/wine.out"
done
# CHDs of the sample disc's ISO for the command line below: cdzl and
# uncompressed, which the Windows build (zlib only) reads, and chdman's
# default codecs, which it refuses.
chd="$root/chd"
rm -rf "$chd"
mkdir -p "$chd"
xorriso -as mkisofs -iso-level 1 --norock -quiet -o "$chd/disc.iso" "$root/disc" 2>/dev/null
for c in cdzl none default; do
  opt="-c $c"
  [ $c = default ] && opt=""
  # shellcheck disable=SC2086
  chdman createcd -f $opt -i "$chd/disc.iso" -o "$chd/$c.chd" >/dev/null 2>&1 || fail "chdman createcd $opt failed"
done

# The command line: the same sets from a folder (drive Q), an ISO image, a
# raw MODE1/2352 BIN/CUE rip and a sheet whose BIN is missing, given as
# SOURCE; standard output (separators made alike), the set lines of the
# summary, the exit status and the files written must agree.
command -v xorriso >/dev/null || fail "xorriso is not installed"
img="$root/images"
rm -rf "$img"
mkdir -p "$img"
xorriso -as mkisofs -iso-level 1 --norock -quiet -o "$img/disc.iso" "$root/disc" >/dev/null 2>&1 ||
  fail "xorriso could not pack the sample disc"
# Raw sectors: sync, the address in BCD from 00:02:00, mode 1, the data,
# and zeros where EDC and ECC would be (the reader does not check them).
perl -e 'binmode STDIN; binmode STDOUT; my $n = 150;
  while (read(STDIN, my $d, 2048) == 2048) {
    print "\x00" . ("\xff" x 10) . "\x00",
      pack("H2H2H2", sprintf("%02d", int($n / 4500)), sprintf("%02d", int($n / 75) % 60), sprintf("%02d", $n % 75)),
      "\x01", $d, "\x00" x 288;
    $n++;
  }' <"$img/disc.iso" >"$img/rip.bin"
printf 'FILE "rip.bin" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n' >"$img/rip.cue"
printf 'FILE "gone.bin" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n' >"$img/lost.cue"
winimg="Z:$(tr '/' '\\' <<<"$img")"
winchd="Z:$(tr '/' '\\' <<<"$chd")"
# name | SOURCE for Linux | SOURCE for Windows | sets
cli_cases=(
  "cli-folder|Q:|Q:|items battle 4"
  "cli-iso|$img/disc.iso|$winimg\\disc.iso|faces items"
  "cli-cue|$img/rip.cue|$winimg\\rip.cue|items battle"
  "cli-lost-bin|$img/lost.cue|$winimg\\lost.cue|items"
  "cli-chd-cdzl|$chd/cdzl.chd|$winchd\\cdzl.chd|items 4"
  "cli-chd-none|$chd/none.chd|$winchd\\none.chd|faces battle"
  "cli-png|Q:|Q:|-f png --transparent --pal0 all"
)
for c in "${cli_cases[@]}"; do
  IFS='|' read -r name lsrc wsrc sets <<<"$c"
  run="$root/runs/$name"
  mkdir -p "$run/linux" "$run/wine"
  lstatus=0
  # shellcheck disable=SC2086 # the sets are words
  (cd "$run/linux" && HALVORN_DRIVE_Q="$root/disc" "$linux" -o out "$lsrc" $sets >"$run/linux.out" 2>"$run/linux.err") ||
    lstatus=$?
  wstatus=0
  # shellcheck disable=SC2086
  (cd "$run/wine" && env -u HALVORN_DRIVE_Q timeout 120 "$wine" "$exe" -o out "$wsrc" $sets \
    >"$run/wine.out" 2>"$run/wine.err") || wstatus=$?
  tr '\\' '/' <"$run/wine.out" >"$run/wine.out.slashes"
  grep ' files of ' "$run/linux.err" >"$run/linux.sets" || true
  grep ' files of ' "$run/wine.err" | tr -d '\r' >"$run/wine.sets" || true
  cat "$run/linux.out" "$run/linux.sets" >"$run/linux.cmp"
  cat "$run/wine.out.slashes" "$run/wine.sets" >"$run/wine.cmp"
  judge "$name" "SOURCE ${lsrc##*/}, sets $sets" "$lstatus" "$wstatus" "$run/linux.cmp" "$run/wine.cmp"
done

# The program itself refuses a CHD with chdman's default codecs, naming the
# codec, with the exit status of a SOURCE that cannot be opened.
st=0
(cd "$chd" && timeout 120 "$wine" "$exe" -o refused "$winchd\\default.chd" items >/dev/null 2>default-cli.err) || st=$?
[ "$st" -eq 2 ] && grep -q "chdman extractcd" "$chd/default-cli.err" &&
  grep -Eq "codec cd(lz|fl)" "$chd/default-cli.err" && [ ! -e "$chd/refused" ] ||
  fail "halvorn-extract.exe with a default-codec CHD: exit $st, $(cat "$chd/default-cli.err")"
echo "CHD under wine: chdman's default codecs refused: $(tr -d '\r' <"$chd/default-cli.err")"
# Output names and folders that take no file: the message names the file
# or folder with the system's reason, the same text from both builds where
# the systems agree. Where they differ by nature the row gives each
# system's reason, and the Linux message with its reason turned into the
# Windows one must equal the wine message: the .exe's reason is there and
# is the right one, not empty or stale. Under wine a read-only file
# (attribute R, no write permission on the host) is renamed over as on
# Linux; an immutable file refuses the move as Windows refuses it for a
# read-only file (EPERM on Linux, access denied on Windows). The file
# systems that take no file are small tmpfs mounts in a mount namespace of
# their own, with a wineserver started inside it (the server opens the
# files).
write_failures() {
  local rows row name ready ns args lreason wreason run lstatus wstatus d
  local srv="${wine%64}server"
  # name | shell line that readies the run folder | ns (1: in a mount
  # namespace) | options and sets | reason on Linux | reason on Windows
  rows=(
    "wf-dir-bmp|mkdir -p out/EV001.BMP|0|-o out Q: events items|Is a directory|Is a directory"
    "wf-dir-png|mkdir -p out/EV001.png|0|-f png -o out Q: events items|Is a directory|Is a directory"
    "wf-file-dir|echo x >taken|0|-o taken/sub Q: items|Not a directory|Not a directory"
    "wf-file-set|mkdir out && echo x >out/events|0|--by-set -o out Q: events items|Not a directory|Not a directory"
    "wf-read-only|mkdir out && echo earlier >out/ITEM_01.BMP && chmod 444 out/ITEM_01.BMP|0|-o out Q: items faces||"
    "wf-immutable|mkdir out && echo earlier >out/ITEM_01.BMP && chattr +i out/ITEM_01.BMP|0|-o out Q: faces items|Operation not permitted|Permission denied"
    "wf-full|mkdir out && mount -t tmpfs -o size=300k tmpfs out|1|-o out Q: events faces|No space left on device|No space left on device"
    "wf-ro-fs|mkdir out && mount -t tmpfs -o ro tmpfs out|1|-o out Q: items|Read-only file system|Permission denied"
  )
  d="$root/runs/wf-probe"
  mkdir -p "$d" && touch "$d/f"
  local immutable=1
  chattr +i "$d/f" 2>/dev/null && chattr -i "$d/f" || immutable=0
  unshare -m true 2>/dev/null || fail "unshare -m is needed for the full and read-only file systems"
  for row in "${rows[@]}"; do
    IFS='|' read -r name ready ns args lreason wreason <<<"$row"
    if [ "$name" = wf-immutable ] && [ "$immutable" -eq 0 ]; then
      echo "$name: skipped: this file system takes no immutable attribute (chattr +i)"
      continue
    fi
    run="$root/runs/$name"
    mkdir -p "$run/linux" "$run/wine"
    lstatus=0
    wstatus=0
    if [ "$ns" = 1 ]; then
      # shellcheck disable=SC2086 # the options are words
      (cd "$run/linux" && unshare -m sh -c "$ready && HALVORN_DRIVE_Q='$root/disc' exec '$linux' $args" \
        >"$run/linux.out" 2>"$run/linux.err") || lstatus=$?
      "$srv" -k 2>/dev/null || true
      (cd "$run/wine" && env -u HALVORN_DRIVE_Q unshare -m sh -c \
        "$ready && timeout 120 '$wine' '$exe' $args; s=\$?; '$srv' -k; exit \$s" \
        >"$run/wine.out" 2>"$run/wine.err") || wstatus=$?
    else
      (cd "$run/linux" && sh -c "$ready") || fail "$name: cannot ready the Linux run"
      (cd "$run/wine" && sh -c "$ready") || fail "$name: cannot ready the wine run"
      # shellcheck disable=SC2086
      (cd "$run/linux" && HALVORN_DRIVE_Q="$root/disc" "$linux" $args >"$run/linux.out" 2>"$run/linux.err") ||
        lstatus=$?
      # shellcheck disable=SC2086
      (cd "$run/wine" && env -u HALVORN_DRIVE_Q timeout 120 "$wine" "$exe" $args \
        >"$run/wine.out" 2>"$run/wine.err") || wstatus=$?
    fi
    # The immutable file is freed at once: the next run removes runs/.
    if [ "$name" = wf-immutable ]; then
      chattr -i "$run/linux/out/ITEM_01.BMP" "$run/wine/out/ITEM_01.BMP"
      [ "$(cat "$run/wine/out/ITEM_01.BMP")" = earlier ] || fail "$name: the .exe replaced the immutable file"
    fi
    # Separators made alike, the run's time dropped from the total.
    sed -E 's/, [0-9.]+ s$//' "$run/linux.err" >"$run/linux.err.cmp"
    [ "$lreason" = "$wreason" ] || sed -i "s/: $lreason\$/: $wreason/" "$run/linux.err.cmp"
    tr -d '\r' <"$run/wine.err" | tr '\\' '/' | sed -E 's/, [0-9.]+ s$//' >"$run/wine.err.cmp"
    tr '\\' '/' <"$run/wine.out" >"$run/wine.out.slashes"
    # A reason that the row names must be in the message, on both sides.
    if [ -n "$lreason" ] && ! grep -q ": $lreason\$" "$run/linux.err"; then
      fail "$name: the Linux build gave no '$lreason': $(cat "$run/linux.err")"
    fi
    cat "$run/linux.out" "$run/linux.err.cmp" >"$run/linux.cmp"
    cat "$run/wine.out.slashes" "$run/wine.err.cmp" >"$run/wine.cmp"
    judge "$name" "${args%% Q:*}: ${wreason:-written}" "$lstatus" "$wstatus" "$run/linux.cmp" "$run/wine.cmp"
    echo "  $(head -1 "$run/wine.err.cmp")"
  done
}
write_failures

"${wine%64}server" -k 2>/dev/null || true
[ "$mismatch" -eq 0 ] || fail "the Windows build differs from the Linux build (runs kept in $root/runs)"
[ "$files_seen" -gt 0 ] || fail "no run wrote a file: nothing was compared but the messages"
echo "Windows build under wine: same bytes, statuses and files as the Linux build"
