#!/bin/bash
# Checks the installation and the Debian package: `cmake --install` into a
# staging folder puts the program and its manual page in place, the manual
# page is lint clean for mandoc, groff and man, and `cpack -G DEB` packs
# the same files, the program still running from the package.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$src/build/package"
stage="$build/stage"
page="$src/docs/halvorn-extract.1"

fail() {
  echo "check-package: $*"
  exit 1
}

echo "== install and package"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVORN_TESTS=OFF \
  -DHALVORN_TOOLS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
# Exactly the two files, nothing else.
expected=$'bin/halvorn-extract\nshare/man/man1/halvorn-extract.1'
got="$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
[ "$got" = "$expected" ] || fail "installed files are:"$'\n'"$got"
[ -x "$stage/bin/halvorn-extract" ] || fail "bin/halvorn-extract is not executable"
cmp -s "$page" "$stage/share/man/man1/halvorn-extract.1" || fail "installed manual page differs"
status=0
printf 'Q\n0\n' | "$stage/bin/halvorn-extract" >/dev/null || status=$?
[ "$status" -eq 0 ] || fail "installed program answered choice 0 with exit status $status"
echo "installed: $(echo "$got" | tr '\n' ' ')"

# The manual page: every checker must stay silent.
lint="$(mandoc -T lint "$page" 2>&1)" || fail "mandoc -T lint:"$'\n'"$lint"
[ -z "$lint" ] || fail "mandoc -T lint:"$'\n'"$lint"
lint="$(groff -man -ww -z "$page" 2>&1)" || fail "groff:"$'\n'"$lint"
[ -z "$lint" ] || fail "groff -man -ww -z:"$'\n'"$lint"
lint="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || fail "man -l:"$'\n'"$lint"
[ -z "$lint" ] || fail "man --warnings -l:"$'\n'"$lint"
echo "manual page: mandoc, groff and man report nothing"

rm -rf "$build/deb"
(cd "$build" && cpack -G DEB -B "$build/deb" >/dev/null)
debs=("$build"/deb/halvorn-extract_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $build/deb"
deb="${debs[0]}"
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb"
listing="$(dpkg-deb -c "$deb")"
grep -qE '^-rwxr-xr-x .* \./usr/bin/halvorn-extract$' <<<"$listing" || fail "no executable usr/bin/halvorn-extract"
grep -qE '^-rw-r--r-- .* \./usr/share/man/man1/halvorn-extract\.1$' <<<"$listing" ||
  fail "no usr/share/man/man1/halvorn-extract.1"
[ "$(grep -c '^-' <<<"$listing")" -eq 2 ] || fail "the package holds more files than the installation"
[ "$(dpkg-deb -f "$deb" Package)" = halvorn-extract ] || fail "wrong package name"
depends="$(dpkg-deb -f "$deb" Depends)"
grep -q libc6 <<<"$depends" || fail "Depends lacks libc6: $depends"
echo "depends: $depends"

# The packed files are the installed ones, byte for byte.
rm -rf "$build/deb/root"
dpkg-deb -x "$deb" "$build/deb/root"
cmp -s "$stage/bin/halvorn-extract" "$build/deb/root/usr/bin/halvorn-extract" ||
  fail "packed program differs from the installed one"
cmp -s "$page" "$build/deb/root/usr/share/man/man1/halvorn-extract.1" ||
  fail "packed manual page differs"
echo "package: same files as the installation"
