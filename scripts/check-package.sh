#!/bin/bash
# Checks the installation and the Debian package: `cmake --install --strip`
# into a staging folder puts the two programs, their manual pages (gzip
# -9n), the copyright file and the changelog (gzip -9n) in place, the
# manual pages are lint clean for mandoc, groff and man, `cpack -G DEB` packs the same
# files, and lintian reports no error and no warning on the package, with
# no overrides.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$src/build/package"
stage="$build/stage"
programs=(halvorn-extract halvorn-insert)

fail() {
  echo "check-package: $*"
  exit 1
}

echo "== install and package"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVORN_TESTS=OFF \
  -DHALVORN_TOOLS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --strip >/dev/null
# Exactly these files, nothing else.
installed=(bin/halvorn-extract bin/halvorn-insert share/doc/halvorn-extract/changelog.gz
  share/doc/halvorn-extract/copyright share/man/man1/halvorn-extract.1.gz share/man/man1/halvorn-insert.1.gz)
expected="$(printf '%s\n' "${installed[@]}")"
got="$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
[ "$got" = "$expected" ] || fail "installed files are:"$'\n'"$got"
for p in "${programs[@]}"; do
  [ -x "$stage/bin/$p" ] || fail "bin/$p is not executable"
  file "$stage/bin/$p" | grep -q ', stripped' || fail "installed $p is not stripped"
done
# The compressed files: their texts, packed by gzip -9n (no name, no time).
for gz in share/man/man1/halvorn-extract.1.gz:docs/halvorn-extract.1 share/man/man1/halvorn-insert.1.gz:docs/halvorn-insert.1 \
  share/doc/halvorn-extract/changelog.gz:docs/changelog; do
  cmp -s <(gzip -9n -c "$src/${gz#*:}") "$stage/${gz%%:*}" || fail "${gz%%:*} is not ${gz#*:} under gzip -9n"
done
cmp -s "$src/docs/copyright" "$stage/share/doc/halvorn-extract/copyright" || fail "installed copyright file differs"
status=0
printf 'Q\n0\n' | "$stage/bin/halvorn-extract" >/dev/null || status=$?
[ "$status" -eq 0 ] || fail "installed program answered choice 0 with exit status $status"
echo "installed: $(echo "$got" | tr '\n' ' ')"

# The manual pages: every checker must stay silent.
for p in "${programs[@]}"; do
  page="$src/docs/$p.1"
  lint="$(mandoc -T lint "$page" 2>&1)" || fail "mandoc -T lint $p.1:"$'\n'"$lint"
  [ -z "$lint" ] || fail "mandoc -T lint $p.1:"$'\n'"$lint"
  lint="$(groff -man -ww -z "$page" 2>&1)" || fail "groff $p.1:"$'\n'"$lint"
  [ -z "$lint" ] || fail "groff -man -ww -z $p.1:"$'\n'"$lint"
  lint="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || fail "man -l $p.1:"$'\n'"$lint"
  [ -z "$lint" ] || fail "man --warnings -l $p.1:"$'\n'"$lint"
done
echo "manual pages: mandoc, groff and man report nothing"

rm -rf "$build/deb"
(cd "$build" && cpack -G DEB -B "$build/deb" >/dev/null)
debs=("$build"/deb/halvorn-extract_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $build/deb"
deb="${debs[0]}"
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb"
listing="$(dpkg-deb -c "$deb")"
for p in "${programs[@]}"; do
  grep -qE "^-rwxr-xr-x .* \./usr/bin/$p\$" <<<"$listing" || fail "no executable usr/bin/$p"
done
for f in "${installed[@]:2}"; do
  grep -qE "^-rw-r--r-- .* \./usr/${f//./\\.}\$" <<<"$listing" || fail "no usr/$f of mode 644"
done
[ "$(grep -c '^-' <<<"$listing")" -eq ${#installed[@]} ] || fail "the package holds more files than the installation"
[ "$(dpkg-deb -f "$deb" Package)" = halvorn-extract ] || fail "wrong package name"
depends="$(dpkg-deb -f "$deb" Depends)"
grep -q libc6 <<<"$depends" || fail "Depends lacks libc6: $depends"
echo "depends: $depends"

# The packed files are the installed ones, byte for byte.
rm -rf "$build/deb/root"
dpkg-deb -x "$deb" "$build/deb/root"
for f in "${installed[@]}"; do
  cmp -s "$stage/$f" "$build/deb/root/usr/$f" || fail "packed usr/$f differs from the installed one"
done
echo "package: same files as the installation"

# lintian, as an unprivileged user where possible (it warns about root).
[ ! -e "$src/debian/source/lintian-overrides" ] && ! dpkg-deb -c "$deb" | grep -q lintian ||
  fail "lintian overrides are not allowed"
lintian_cmd=(lintian --fail-on error,warning --display-info "$deb")
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  lint_dir="$(mktemp -d)"
  trap 'rm -rf "$lint_dir"' EXIT
  cp "$deb" "$lint_dir/"
  chmod -R a+rX "$lint_dir"
  lintian_cmd=(env HOME="$lint_dir" setpriv --reuid=65534 --regid=65534 --clear-groups
    lintian --fail-on error,warning --display-info "$lint_dir/$(basename "$deb")")
fi
report="$("${lintian_cmd[@]}" 2>&1)" || fail "lintian:"$'\n'"$report"
echo "lintian: no error and no warning${report:+; its notes:}"
[ -z "$report" ] || echo "$report"
