#!/bin/bash
# The Windows build: cross-compiles halvorn-extract.exe and halvorn-insert.exe
# with mingw-w64 (warnings as errors) and the libraries of
# scripts/windows-deps.sh, then runs them under wine with a drive letter
# mapped to the sample disc through the prefix's dosdevices, and compares
# every run with the Linux build on the same disc: standard output byte for
# byte, exit status, and the files written (names and bytes).
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
"$src/scripts/deps.sh" test
root="$src/build/windows"
jobs="${HALVORN_JOBS:-$(nproc)}"
export HALVORN_JOBS="$jobs"

fail() {
  echo "check-windows: $*"
  exit 1
}

echo "== Windows build (mingw-w64) and its runs under wine"
deps="$("$src/scripts/windows-deps.sh")" || fail "scripts/windows-deps.sh failed"
echo "libraries: $(cut -f1,2 "$deps/versions.txt" | tr '\t\n' ' ;')"
cmake -S "$src" -B "$root/mingw" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DHALVORN_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$root/mingw" -j"$jobs" >/dev/null
exe="$root/mingw/halvorn-extract.exe"
ins="$root/mingw/halvorn-insert.exe"
[ -f "$exe" ] || fail "no $exe"
[ -f "$ins" ] || fail "no $ins"
built="$(find "$root/mingw" -maxdepth 1 -type f \( -name '*.exe' -o -perm -u+x \) -printf '%f\n' | sort | tr '\n' ' ')"
[ "$built" = "halvorn-extract.exe halvorn-insert.exe " ] || fail "the Windows build made other programs: $built"
# Linked statically: only DLLs of the system, so each .exe runs on its own
# (libcrypto takes the sockets, the certificate store, the registry and a
# window station's name from Windows itself).
for e in "$exe" "$ins"; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$e" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')"
  for d in $dlls; do
    case "${d,,}" in
      kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-* | advapi32.dll | crypt32.dll | user32.dll | ws2_32.dll) ;;
      *) fail "${e##*/} needs $d" ;;
    esac
  done
  echo "built: ${e##*/} ($(stat -c %s "$e") bytes), imports: $dlls"
done

# The Linux build and the sample discs it runs on: the build folder of
# $HALVORN_LINUX_BUILD when it holds the three programs (the test command's
# own), else a Release build here.
linux_build="${HALVORN_LINUX_BUILD:-}"
for p in halvorn-extract halvorn-insert make-sample-disc; do
  [ -n "$linux_build" ] && [ -x "$linux_build/$p" ] || linux_build=""
done
if [ -z "$linux_build" ]; then
  linux_build="$root/linux"
  cmake -S "$src" -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DHALVORN_TESTS=OFF >/dev/null
  cmake --build "$linux_build" -j"$jobs" --target halvorn-extract halvorn-insert make-sample-disc >/dev/null
fi
linux="$linux_build/halvorn-extract"
linux_ins="$linux_build/halvorn-insert"
rm -rf "$root/disc" "$root/disc-missing" "$root/runs"
"$linux_build/make-sample-disc" "$root/disc" >/dev/null
"$linux_build/make-sample-disc" "$root/disc-missing" --omit GAME/FLD004.BIN >/dev/null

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

# The CD sector codes' every path against the tests' writer, under wine:
# the parity by AVX2 (the assembler's unaligned vector moves keep it from
# faulting on the 16-byte aligned stacks of Win64), by 64-bit words, and
# the EDC and CRC16 by PCLMULQDQ and by tables.
cmake --build "$root/mingw" -j"$jobs" --target sector-paths >/dev/null || fail "the target sector-paths failed"
paths="$(timeout 120 "$wine" "$root/mingw/checks/sector-paths.exe" 2>&1 | tr -d '\r')" ||
  fail "sector-paths.exe under wine: $paths"
echo "$paths"
if grep -q -w avx2 /proc/cpuinfo && ! grep -q "AVX2 parity yes" <<<"$paths"; then
  fail "the CPU has AVX2, and the .exe keeps to the portable parity"
fi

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
  printf '%-15s %-48s stdout %6d bytes, exit %3d, %4d files: %s\n' \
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
# The dialogue on a terminal: wine gives the program a console when its
# standard streams are a terminal, so the texts go out through WriteConsoleW
# and wine shows them in the terminal's UTF-8; the Linux build writes UTF-8
# itself on a terminal whose locale is UTF-8. Both run on a pseudo-terminal
# that answers each prompt (the output so far ends in ">", escapes aside)
# once the program has been quiet for a moment;
# what the terminal shows (wine's cursor escapes and the CRs taken out, the
# echoed answers left in, and the tabs as wine's console shows them: spaces
# to the next stop of 8 characters) must be the same, and must hold the banner and
# menu as the redirected runs above give them in code page 932.
on_pty='
import os, pty, re, select, signal, sys, time
out, limit, answers, cmd = sys.argv[1], float(sys.argv[2]), sys.argv[3].split(","), sys.argv[4:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(cmd[0], cmd)
seen, fresh, quiet_since, start = b"", False, time.time(), time.time()
while time.time() - start < limit:
    ready = select.select([fd], [], [], 0.1)[0]
    if ready:
        try:
            got = os.read(fd, 65536)
        except OSError:
            break
        if not got:
            break
        seen, fresh, quiet_since = seen + got, True, time.time()
    elif (fresh and answers and time.time() - quiet_since > 0.3
          and re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", seen).rstrip().endswith(b">")):
        os.write(fd, answers.pop(0).encode() + b"\r")
        fresh = False
else:
    os.kill(pid, signal.SIGKILL)
status = os.waitpid(pid, 0)[1]
open(out, "wb").write(seen)
sys.exit(os.waitstatus_to_exitcode(status) & 255)
'
run="$root/runs/terminal"
mkdir -p "$run/linux" "$run/wine"
lstatus=0
(cd "$run/linux" && env LANG=C.UTF-8 LC_ALL= LC_CTYPE= HALVORN_DRIVE_Q="$root/disc" \
  python3 -c "$on_pty" "$run/linux.tty" 60 Q,3 "$linux") || lstatus=$?
wstatus=0
(cd "$run/wine" && env -u HALVORN_DRIVE_Q LANG=C.UTF-8 LC_ALL= LC_CTYPE= \
  python3 -c "$on_pty" "$run/wine.tty" 120 Q,3 "$wine" "$exe") || wstatus=$?
perl -CSD -pe 's/\r//g; 1 while s/^([^\t\n]*)\t/$1 . " " x (8 - length($1) % 8)/e' <"$run/linux.tty" >"$run/linux.out"
perl -pe 's/\e\[[0-9;?]*[A-Za-z]//g; s/\r//g' <"$run/wine.tty" >"$run/wine.out"
# The banner and the menu, up to the first prompt, in the terminal's UTF-8.
command -v iconv >/dev/null || fail "iconv is not installed"
perl -0777 -ne 'print $1 if /\A(.*?)drive letter >/s' "$root/runs/items/linux.out" >"$run/banner.cp932"
LC_ALL=C grep -q $'[\x80-\xff]' "$run/banner.cp932" || fail "the redirected dialogue wrote no code page 932 text"
iconv -f CP932 -t UTF-8 "$run/banner.cp932" >"$run/banner.utf8" ||
  fail "the redirected dialogue's text is not code page 932"
! cmp -s "$run/banner.cp932" "$run/banner.utf8" || fail "the redirected dialogue's text is the same in UTF-8"
cmp -s "$run/banner.utf8" <(head -c "$(stat -c %s "$run/banner.utf8")" "$run/wine.out") ||
  fail "the dialogue on wine's console does not begin with the banner and menu in UTF-8: $(head -c 300 "$run/wine.out" | od -c | head -5)"
judge terminal "choice 3 on a terminal (wine: its console)" "$lstatus" "$wstatus" "$run/linux.out" "$run/wine.out"

# CHDs of the sample disc's ISO for the command line below: chdman's
# default codecs (cdlz, cdzl and cdfl, the best of them for each hunk), each
# codec alone, and uncompressed.
chd="$root/chd"
winchd="Z:$(tr '/' '\\' <<<"$chd")"
rm -rf "$chd"
mkdir -p "$chd"
xorriso -as mkisofs -iso-level 1 --norock -quiet -o "$chd/disc.iso" "$root/disc" 2>/dev/null
for c in default cdlz cdzl cdfl none; do
  opt="-c $c"
  [ $c = default ] && opt=""
  # shellcheck disable=SC2086
  chdman createcd -f $opt -i "$chd/disc.iso" -o "$chd/$c.chd" >/dev/null 2>&1 || fail "chdman createcd $opt failed"
done
# zstd hunks only where this chdman knows the codec (bookworm's does not).
cdzs_case=()
if chdman createcd -f -c cdzs -i "$chd/disc.iso" -o "$chd/cdzs.chd" >/dev/null 2>&1; then
  cdzs_case=("cli-chd-cdzs|$chd/cdzs.chd|$winchd\\cdzs.chd|items battle 4")
else
  echo "chdman $(chdman 2>&1 | sed -n 's/.* manager \([0-9.]*\).*/\1/p') makes no cdzs CHD: none compared"
fi
# Damaged ones, as the CHD tests damage them, from the default CHD (its
# hunks from the header's end to the map, the map last): cut in a hunk (the
# map lost with it), cut in the map, a flipped byte in a compressed hunk
# (the map is compressed too, so the byte is the first of those at each
# sixteenth of the hunks whose flip makes the Linux build fail on all sets:
# a hunk that some picture file is read from), and the map's CRC changed.
size="$(stat -c %s "$chd/default.chd")"
head -c $((size / 2)) "$chd/default.chd" >"$chd/cut-hunk.chd"
head -c $((size - 7)) "$chd/default.chd" >"$chd/cut-map.chd"
# flip FILE OFFSET MASK: one byte of FILE xored with MASK.
flip() {
  perl -e 'my ($f, $at, $mask) = @ARGV; open(my $h, "+<", $f) or die "$f: $!"; binmode $h;
    seek($h, $at, 0); read($h, my $b, 1) == 1 or die "$f: nothing at $at";
    seek($h, $at, 0); print $h chr(ord($b) ^ hex($mask)); close($h) or die "$f: $!"' "$@"
}
map_at="$(perl -e 'open(my $h, "<", $ARGV[0]) or die; binmode $h; read($h, my $b, 48) == 48 or die;
  print unpack("Q>", substr($b, 40, 8))' "$chd/default.chd")"
for k in $(seq 1 15); do
  cp "$chd/default.chd" "$chd/flipped-hunk.chd"
  flip "$chd/flipped-hunk.chd" $((map_at * k / 16)) 0x40
  rm -rf "$chd/probe"
  "$linux" -q -o "$chd/probe" "$chd/flipped-hunk.chd" >/dev/null 2>&1 || break
  [ "$k" -lt 15 ] || fail "no flipped byte in the default CHD's hunks made the Linux build fail"
done
rm -rf "$chd/probe"
cp "$chd/default.chd" "$chd/map-crc.chd"
flip "$chd/map-crc.chd" $((map_at + 10)) 0x01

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
# name | SOURCE for Linux | SOURCE for Windows | sets
cli_cases=(
  "cli-folder|Q:|Q:|items battle 4"
  "cli-iso|$img/disc.iso|$winimg\\disc.iso|faces items"
  "cli-cue|$img/rip.cue|$winimg\\rip.cue|items battle"
  "cli-lost-bin|$img/lost.cue|$winimg\\lost.cue|items"
  "cli-chd-cdzl|$chd/cdzl.chd|$winchd\\cdzl.chd|items 4"
  "cli-chd-none|$chd/none.chd|$winchd\\none.chd|faces battle"
  "cli-chd|$chd/default.chd|$winchd\\default.chd|"
  "cli-chd-cdlz|$chd/cdlz.chd|$winchd\\cdlz.chd|items battle 4"
  "cli-chd-cdfl|$chd/cdfl.chd|$winchd\\cdfl.chd|faces items"
  "${cdzs_case[@]}"
  "cli-chd-cut|$chd/cut-hunk.chd|$winchd\\cut-hunk.chd|items"
  "cli-chd-cut-map|$chd/cut-map.chd|$winchd\\cut-map.chd|items"
  "cli-chd-flip|$chd/flipped-hunk.chd|$winchd\\flipped-hunk.chd|"
  "cli-chd-crc|$chd/map-crc.chd|$winchd\\map-crc.chd|items"
  "cli-png|Q:|Q:|-f png --transparent --pal0 all"
)
# norm_err GIVEN SHOWN: standard error with SOURCE as given shown as SHOWN,
# a path on wine's drive Z: (the Linux root) as the Linux path, without CRs
# and the time of the summary's total.
norm_err() {
  perl -pe 'BEGIN { ($given, $shown) = splice(@ARGV, 0, 2) }
    s/\r$//; s/\Q$given\E/$shown/g; s{Z:((?:\\[^\\\s:]+)+)}{$1 =~ tr|\\|/|r}ge;
    s/^(halvorn-extract: total: .*), [0-9.]+ s$/$1/' "$@"
}
# pair_run NAME LINUX_SOURCE WINDOWS_SOURCE LINUX_PROGRAM WINDOWS_PROGRAM
# ARGS...: both programs, each in its folder of runs/NAME, with ARGS in
# which @SOURCE@ stands for its SOURCE and @SIDE@ for linux or wine; its
# standard output (separators made alike) and messages (Windows ends their
# lines with CR LF and names SOURCE as it was given; the run's time
# differs) in runs/NAME/SIDE.cmp, its exit status in pair_lstatus or
# pair_wstatus.
pair_run() {
  local name=$1 lsrc=$2 wsrc=$3 lprog=$4 wprog=$5
  shift 5
  local run="$root/runs/$name" largs=() wargs=() a
  for a in "$@"; do
    a="${a//@SOURCE@/"$lsrc"}"
    largs+=("${a//@SIDE@/linux}")
  done
  for a in "$@"; do
    a="${a//@SOURCE@/"$wsrc"}"
    wargs+=("${a//@SIDE@/wine}")
  done
  mkdir -p "$run/linux" "$run/wine"
  pair_lstatus=0
  pair_wstatus=0
  (cd "$run/linux" && HALVORN_DRIVE_Q="$root/disc" "$lprog" "${largs[@]}" >"$run/linux.out" 2>"$run/linux.err") ||
    pair_lstatus=$?
  (cd "$run/wine" && env -u HALVORN_DRIVE_Q timeout 120 "$wine" "$wprog" "${wargs[@]}" \
    >"$run/wine.out" 2>"$run/wine.err") || pair_wstatus=$?
  tr '\\' '/' <"$run/wine.out" >"$run/wine.out.slashes"
  norm_err "$lsrc" "$lsrc" <"$run/linux.err" >"$run/linux.msgs"
  norm_err "$wsrc" "$lsrc" <"$run/wine.err" >"$run/wine.msgs"
  cat "$run/linux.out" "$run/linux.msgs" >"$run/linux.cmp"
  cat "$run/wine.out.slashes" "$run/wine.msgs" >"$run/wine.cmp"
}
# cli_run NAME LINUX_SOURCE WINDOWS_SOURCE SETS: the command line of the
# Linux build and of the .exe $exe on the same sets, judged.
cli_run() {
  local name=$1 lsrc=$2 wsrc=$3 sets=$4 run="$root/runs/$1"
  # shellcheck disable=SC2086 # the sets are words
  pair_run "$name" "$lsrc" "$wsrc" "$linux" "$exe" -o out @SOURCE@ $sets
  judge "$name" "SOURCE ${lsrc##*/}, sets ${sets:-all}" "$pair_lstatus" "$pair_wstatus" "$run/linux.cmp" "$run/wine.cmp"
  case $name in
  cli-chd-cut* | cli-chd-flip | cli-chd-crc)
    [ "$pair_lstatus" -ne 0 ] || fail "$name: the Linux build read the damaged CHD without a complaint"
    ;;
  esac
}
for c in "${cli_cases[@]}"; do
  IFS='|' read -r name lsrc wsrc sets <<<"$c"
  cli_run "$name" "$lsrc" "$wsrc" "$sets"
done

# The manifest of every set from the ISO, the pictures written beside the
# run: the two documents must be the same bytes but for the source's name,
# SOURCE as each program was given it (the Windows one a JSON string of
# its backslashes); that name, and nothing else, is made alike. Then each
# build's --check of its own manifest against the same disc (no file
# written, every picture matching: exit 0).
run="$root/runs/manifest"
pair_run manifest "$img/disc.iso" "$winimg\\disc.iso" "$linux" "$exe" --manifest ../manifest-@SIDE@.json @SOURCE@
# same_source_name SIDE GIVEN: the SIDE's manifest with its source's name,
# which must be GIVEN, written as the Linux SOURCE.
same_source_name() {
  perl -e 'my ($want, $shown) = map { my $s = $_; $s =~ s/([\\"])/\\$1/g; "\"$s\"" } @ARGV[1, 2];
    open(my $h, "<", $ARGV[0]) or die "$ARGV[0]: $!"; my $named = 0;
    while (<$h>) {
      $named += s/^("source": \{"kind":"iso","name":)\Q$want\E\},$/$1$shown},/;
      print;
    }
    $named == 1 or die "$ARGV[0]: no source named $want\n"' "$run/manifest-$1.json" "$2" "$img/disc.iso"
}
same_source_name linux "$img/disc.iso" >"$run/linux.manifest" || fail "manifest: the Linux build's source line"
same_source_name wine "$winimg\\disc.iso" >"$run/wine.manifest" || fail "manifest: the .exe's source line"
grep -q '"set":"generals"' "$run/linux.manifest" || fail "manifest: the Linux build's manifest has no sprites"
cat "$run/linux.cmp" "$run/linux.manifest" >"$run/linux.all"
cat "$run/wine.cmp" "$run/wine.manifest" >"$run/wine.all"
judge manifest "--manifest of every set from the ISO" "$pair_lstatus" "$pair_wstatus" "$run/linux.all" "$run/wine.all"
pair_run manifest-check "$img/disc.iso" "$winimg\\disc.iso" "$linux" "$exe" --check ../../manifest/manifest-@SIDE@.json @SOURCE@
[ "$pair_wstatus" -eq 0 ] || fail "halvorn-extract.exe --check of its manifest: exit $pair_wstatus: $(head -c 300 "$root/runs/manifest-check/wine.err")"
judge manifest-check "--check of each build's manifest" "$pair_lstatus" "$pair_wstatus" \
  "$root/runs/manifest-check/linux.cmp" "$root/runs/manifest-check/wine.cmp"

# halvorn-insert.exe against the Linux inserter on the ISO: PNG files of
# three sets extracted by the Linux build put back unchanged and encoded
# again (--rewrite-all) must give SOURCE byte for byte; BMP files of the
# items with one pixel of ITEM_01.BMP changed (the first byte of its
# pixel array: two 4-bit indices, the low one flipped) must give the same
# patched ISO from both, and one that differs from SOURCE.
pics="$root/insert-pictures"
rm -rf "$pics"
"$linux" -q -f png -o "$pics/png" "$img/disc.iso" items faces battle 2>/dev/null || fail "insert: extracting PNG files failed"
"$linux" -q -o "$pics/bmp" "$img/disc.iso" items 2>/dev/null || fail "insert: extracting BMP files failed"
mkdir -p "$pics/edit"
perl -e 'open(my $h, "<", $ARGV[0]) or die "$ARGV[0]: $!"; binmode $h; local $/; my $b = <$h>;
  my $at = unpack("V", substr($b, 10, 4)); $at < length($b) or die "$ARGV[0]: no pixels";
  substr($b, $at, 1) = chr(ord(substr($b, $at, 1)) ^ 0x01);
  open(my $o, ">", $ARGV[1]) or die "$ARGV[1]: $!"; binmode $o; print $o $b; close($o) or die' \
  "$pics/bmp/ITEM_01.BMP" "$pics/edit/ITEM_01.BMP" || fail "insert: the pixel edit failed"
! cmp -s "$pics/bmp/ITEM_01.BMP" "$pics/edit/ITEM_01.BMP" || fail "insert: the edited ITEM_01.BMP is unchanged"
# insert_run NAME FOLDER OPTIONS WHAT: both inserters with OPTIONS on a
# copy of the pictures of FOLDER each, judged; OUTPUT must be SOURCE again
# when the pictures are unchanged ones (FOLDER png) and must differ from it
# after the edit.
insert_run() {
  local name=$1 folder=$2 opts=$3 what=$4 run="$root/runs/$1"
  mkdir -p "$run/linux" "$run/wine"
  cp -r "$pics/$folder" "$run/linux/pictures"
  cp -r "$pics/$folder" "$run/wine/pictures"
  # shellcheck disable=SC2086 # the options are words
  pair_run "$name" "$img/disc.iso" "$winimg\\disc.iso" "$linux_ins" "$ins" $opts @SOURCE@ pictures -o patched.iso
  [ "$pair_lstatus" -eq 0 ] || fail "$name: the Linux inserter failed: $(head -c 300 "$run/linux.err")"
  if [ "$folder" = png ]; then
    cmp -s "$run/linux/patched.iso" "$img/disc.iso" || fail "$name: the Linux inserter's OUTPUT is not SOURCE"
    cmp -s "$run/wine/patched.iso" "$img/disc.iso" || fail "$name: ${ins##*/}'s OUTPUT is not SOURCE"
  else
    ! cmp -s "$run/linux/patched.iso" "$img/disc.iso" || fail "$name: the Linux inserter changed nothing"
  fi
  judge "$name" "$what" "$pair_lstatus" "$pair_wstatus" "$run/linux.cmp" "$run/wine.cmp"
}
insert_run insert-same png --rewrite-all "halvorn-insert: unchanged PNGs encoded again"
insert_run insert-edit edit "" "halvorn-insert: one pixel of ITEM_01.BMP edited"

# Every CHD codec is built in, as in the Linux build (a build without the
# libraries lists them as missing and refuses such CHDs by name).
mkdir -p "$root/runs/version/linux" "$root/runs/version/wine"
lstatus=0
"$linux" -V >"$root/runs/version/linux.out" || lstatus=$?
wstatus=0
timeout 120 "$wine" "$exe" -V >"$root/runs/version/wine.out" 2>"$root/runs/version/wine.err" || wstatus=$?
grep -q '^CHD codecs: cdzl, cdlz, cdzs, cdfl' "$root/runs/version/wine.out" ||
  fail "halvorn-extract.exe -V: $(cat "$root/runs/version/wine.out")"
judge version "-V: the sources and CHD codecs built in" "$lstatus" "$wstatus" \
  "$root/runs/version/linux.out" "$root/runs/version/wine.out"

# The release archive: the files it must hold (the licence of every library
# linked in among them), the same bytes when packed again, and the program
# run from where it was unpacked.
version="$(sed -n '1s/^halvorn-extract //p' "$root/runs/version/linux.out")"
name="halvorn-extract-$version-windows-x86_64"
zip="$root/mingw/$name.zip"
cmake --build "$root/mingw" --target windows-zip >/dev/null || fail "the target windows-zip failed"
[ -f "$zip" ] || fail "the target windows-zip made no $zip"
sum="$(sha256sum <"$zip")"
cmake --build "$root/mingw" --target windows-zip >/dev/null || fail "the target windows-zip failed"
[ "$(sha256sum <"$zip")" = "$sum" ] || fail "$name.zip packed twice differs"
printf '%s\n' "$name/" "$name/LICENSE" "$name/README.md" "$name/VERSIONS.txt" "$name/copyright" \
  "$name/halvorn-extract.exe" "$name/halvorn-extract.txt" "$name/halvorn-insert.exe" "$name/halvorn-insert.txt" \
  "$name/licenses/" "$name/licenses/flac.copyright" "$name/licenses/gcc.copyright" \
  "$name/licenses/libdeflate.copyright" "$name/licenses/libspng.copyright" "$name/licenses/libzstd.copyright" \
  "$name/licenses/mingw-w64.copyright" "$name/licenses/nlohmann-json3.copyright" "$name/licenses/openssl.copyright" \
  "$name/licenses/zlib.copyright" >"$root/zip-want.txt"
unzip -Z1 "$zip" >"$root/zip-have.txt"
diff "$root/zip-want.txt" "$root/zip-have.txt" >"$root/zip-diff.txt" ||
  fail "$name.zip holds other files: $(tr '\n' ' ' <"$root/zip-diff.txt")"
rm -rf "$root/unzipped"
unzip -q "$zip" -d "$root/unzipped"
unz="$root/unzipped/$name"
cmp -s "$unz/halvorn-extract.exe" "$exe" || fail "$name.zip holds another halvorn-extract.exe"
cmp -s "$unz/halvorn-insert.exe" "$ins" || fail "$name.zip holds another halvorn-insert.exe"
for source in openssl libspng nlohmann-json3 libdeflate; do
  cmp -s "$unz/licenses/$source.copyright" "$deps/share/doc/$source/copyright" ||
    fail "$name.zip: licenses/$source.copyright is not $source's debian/copyright"
done
for lib in libzstd libFLAC libdeflate libcrypto libspng nlohmann-json; do
  row="$(awk -F '\t' -v lib=$lib '$3 == lib { print $1 " " $2 }' "$deps/versions.txt")"
  grep -qxF "    source package $row" "$unz/VERSIONS.txt" || fail "$name.zip: VERSIONS.txt does not name $lib as $row"
done
for page in halvorn-extract halvorn-insert; do
  grep -q "^NAME" "$unz/$page.txt" && grep -q "^ *$page " "$unz/$page.txt" && ! grep -q $'\b' "$unz/$page.txt" ||
    fail "$name.zip: $page.txt is not its manual page as plain text"
done
exe="$unz/halvorn-extract.exe" cli_run cli-from-zip "$chd/default.chd" "$winchd\\default.chd" "faces battle"
ins="$unz/halvorn-insert.exe" insert_run insert-from-zip edit "" "the edit by halvorn-insert.exe from the archive"
echo "release archive: $name.zip ($(stat -c %s "$zip") bytes, $(wc -l <"$root/zip-have.txt") entries), the same when packed again"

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
      # What the mount holds when the run ends (the files written before
      # the disc filled, without the one cut short) is copied out of it
      # before it goes with the namespace, and compared.
      (cd "$run/linux" && unshare -m sh -c \
        "$ready && HALVORN_DRIVE_Q='$root/disc' '$linux' $args; s=\$?; cp -r out kept; exit \$s" \
        >"$run/linux.out" 2>"$run/linux.err") || lstatus=$?
      "$srv" -k 2>/dev/null || true
      (cd "$run/wine" && env -u HALVORN_DRIVE_Q unshare -m sh -c \
        "$ready && timeout 120 '$wine' '$exe' $args; s=\$?; '$srv' -k; cp -r out kept; exit \$s" \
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
