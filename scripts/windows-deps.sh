#!/bin/bash
# Cross-builds the static libraries of the Windows build from Debian's own
# source packages and prints the prefix that holds them all (include/,
# lib/, lib/pkgconfig/, share/cmake/ of the header-only JSON library,
# share/doc/SOURCE/copyright and versions.txt).
# Usage: scripts/windows-deps.sh        (progress and logs on standard error)
#   HALVORN_JOBS=N   parallel jobs of each build (default: every core)
#
# The sources come from the archive through apt with a sources file and a
# state of this script's own (the machine's apt configuration is left as it
# is), pinned to the suite: whatever version bookworm, bookworm-updates and
# bookworm-security serve now is built, and recorded. Each library is built
# once per source version and compiler version into its own cache entry
# outside the clone; an entry is built in a temporary folder and renamed when
# complete, so a run that stopped half-way leaves nothing that looks done.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
host=x86_64-w64-mingw32
cc=$host-gcc-posix
jobs="${HALVORN_JOBS:-$(nproc)}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/halvorn-extract/windows-deps"
suite=bookworm
# source package | the libraries it gives the Windows build
libs=(
  "libzstd|libzstd"
  "flac|libFLAC"
  "libdeflate|libdeflate"
  "openssl|libcrypto"
  "libspng|libspng"
  "nlohmann-json3|nlohmann-json"
)

log() { echo "windows-deps: $*" >&2; }
fail() {
  log "$*"
  exit 1
}

"$src/scripts/deps.sh" windows >&2
command -v "$cc" >/dev/null || fail "$cc is not installed"
# The compiler's version and its package's: a new toolchain builds anew.
compiler="$("$cc" -dumpfullversion)-$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)"
compiler="${compiler//[^A-Za-z0-9.+~-]/_}"

# What a run that failed left behind a day ago or more.
mkdir -p "$cache"
find "$cache" -maxdepth 1 -name 'tmp.*' -mmin +1440 -exec rm -rf {} +
apt_dir="$cache/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
{
  echo "deb-src http://deb.debian.org/debian $suite main"
  echo "deb-src http://deb.debian.org/debian $suite-updates main"
  echo "deb-src http://deb.debian.org/debian-security $suite-security main"
} >"$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
# Offline, the lists of the last update still name the versions in the cache.
if ! apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1; then
  compgen -G "$apt_dir/lists/*Sources" >/dev/null ||
    fail "apt-get update of the source lists failed: $(tail -3 "$apt_dir/update.log")"
  log "apt-get update failed; using the source lists of the last update"
fi

# The versions of a source package in the suite's lists: apt's own choice
# first, then the others, newest first. A version that the index lists but
# the archive no longer serves (a file moved between the pools) gives way
# to the next.
source_versions() {
  {
    apt-get "${apt_opts[@]}" -qq --print-uris source "$1" 2>/dev/null |
      sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p"
    apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: \([0-9]*:\)\{0,1\}//p' |
      sort -V -r
  } | awk '!seen[$0]++'
}

# cmake_build PREFIX DESTDIR DIR OPTIONS...: a CMake build of the unpacked
# source's folder DIR, installed into DESTDIR/PREFIX; the options name what
# not to build.
cmake_build() {
  local prefix=$1 dest=$2 dir=$3
  shift 3
  cmake -S "$dir" -B cross -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build cross -j"$jobs"
  DESTDIR="$dest" cmake --install cross
}

# build SOURCE PREFIX DESTDIR: configures, builds and installs the static
# library of one unpacked source package (the current folder) into
# DESTDIR/PREFIX; nothing but the library, its headers and its .pc file.
build() {
  local prefix=$2 dest=$3
  local at=(--host=$host --prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static)
  case $1 in
  libzstd)
    cmake_build "$prefix" "$dest" build/cmake -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
      -DZSTD_BUILD_CONTRIB=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF
    ;;
  flac)
    # Ogg FLAC is not read: built without libogg. The stack protector would
    # need libssp, a DLL of its own on Windows.
    [ -x configure ] || autoreconf -fi
    CC=$cc ./configure "${at[@]}" --disable-ogg --disable-cpplibs --disable-programs --disable-examples \
      --disable-doxygen-docs --disable-xmms-plugin --disable-stack-smash-protection --disable-rpath
    make -C src/libFLAC -j"$jobs"
    make -C src/libFLAC install DESTDIR="$dest"
    make -C include/FLAC install DESTDIR="$dest"
    ;;
  libdeflate)
    # A plain Makefile whose install target builds the programs too: the
    # library alone (named libdeflatestatic.lib for MinGW), installed by
    # hand under the usual name with the .pc file it would write.
    make -j"$jobs" CC=$cc AR=$host-ar DISABLE_SHARED=1 libdeflatestatic.lib
    mkdir -p "$dest$prefix/lib/pkgconfig" "$dest$prefix/include"
    install -m644 libdeflatestatic.lib "$dest$prefix/lib/libdeflate.a"
    install -m644 libdeflate.h "$dest$prefix/include/"
    sed -e "s|@PREFIX@|$prefix|" -e "s|@LIBDIR@|$prefix/lib|" -e "s|@INCDIR@|$prefix/include|" \
      -e "s|@VERSION@|$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING\s*"\(.*\)"/\1/p' libdeflate.h)|" \
      libdeflate.pc.in >"$dest$prefix/lib/pkgconfig/libdeflate.pc"
    ;;
  openssl)
    # OpenSSL 3.0 knows no "no-apps": build_libs builds no program anyway.
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
      CC=gcc-posix --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
    make -j"$jobs" build_libs
    make install_dev DESTDIR="$dest"
    # libcrypto only: the TLS library is not used.
    rm -f "$dest$prefix"/lib/libssl.* "$dest$prefix"/lib/pkgconfig/{libssl,openssl}.pc
    ;;
  libspng)
    # One C file; its CMake build cannot make the static library alone.
    # SPNG_STATIC keeps the header's declarations free of dllimport.
    mkdir -p "$dest$prefix/lib/pkgconfig" "$dest$prefix/include"
    $cc -std=c99 -O2 -DSPNG_STATIC -I/usr/$host/include -c spng/spng.c -o spng.o
    $host-ar rcs "$dest$prefix/lib/libspng.a" spng.o
    install -m644 spng/spng.h "$dest$prefix/include/"
    sed -e "s|@prefix@|$prefix|" -e "s|@exec_prefix@|$prefix|" -e "s|@libdir@|$prefix/lib|" \
      -e "s|@includedir@|$prefix/include|" -e "s|@LIBS@|-lz|" -e "s|@SPNG_VERSION@|$(awk \
        '/^#define SPNG_VERSION_(MAJOR|MINOR|PATCH) /{v = v (v == "" ? "" : ".") $3} END{print v}' spng/spng.h)|" \
      tests/libspng.pc.in |
      sed 's|^Cflags: \(.*\)|Cflags: \1 -DSPNG_STATIC|' >"$dest$prefix/lib/pkgconfig/libspng.pc"
    ;;
  nlohmann-json3)
    # Header-only: its CMake build installs the headers and the package
    # configuration that find_package reads, nothing to compile.
    cmake_build "$prefix" "$dest" . -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_CI=OFF
    ;;
  *) fail "no build for $1" ;;
  esac
}

export -f build cmake_build log fail
export src host cc jobs
entries=()
for l in "${libs[@]}"; do
  IFS='|' read -r name gives <<<"$l"
  mapfile -t versions < <(source_versions "$name")
  [ ${#versions[@]} -gt 0 ] || fail "apt names no source package $name in $suite"
  entry=""
  for version in "${versions[@]}"; do
    if [ -d "$cache/$name-$version-$compiler" ]; then
      entry="$cache/$name-$version-$compiler"
      break
    fi
    work="$(mktemp -d "$cache/tmp.$name.XXXXXX")"
    if (cd "$work" && apt-get "${apt_opts[@]}" -q source --download-only "$name=$version" >fetch.log 2>&1); then
      entry="$cache/$name-$version-$compiler"
      break
    fi
    log "$name $version is listed but not served: $(grep -m1 '^E:' "$work/fetch.log" || tail -1 "$work/fetch.log")"
    rm -rf "$work"
  done
  [ -n "$entry" ] || fail "no version of $name in $suite could be fetched"
  entries+=("$entry")
  [ -d "$entry" ] && continue
  log "building $name $version ($gives)"
  started=$SECONDS
  (
    cd "$work"
    dpkg-source -x "${name}_$version.dsc" unpacked >unpack.log 2>&1 ||
      fail "dpkg-source -x ${name}_$version.dsc failed: $(tail -3 unpack.log)"
    cd unpacked
    # Its own shell, so that the first failing step of a build stops it.
    bash -euo pipefail -c 'build "$@"' build "$name" "$entry" "$work/dest" >"$work/build.log" 2>&1 ||
      fail "the build of $name failed (log in $work/build.log): $(tail -20 "$work/build.log")"
    [ -d "$work/dest$entry/lib" ] || [ -d "$work/dest$entry/share/cmake" ] ||
      fail "the build of $name installed no library"
    mkdir -p "$work/dest$entry/share/doc/$name"
    cp debian/copyright "$work/dest$entry/share/doc/$name/copyright"
    printf '%s\t%s\t%s\n' "$name" "$(sed -n 's/^Version: //p' "../${name}_$version.dsc")" "$gives" \
      >"$work/dest$entry/versions.txt"
  )
  mv "$work/dest$entry" "$entry"
  rm -rf "$work"
  log "built $name in $((SECONDS - started)) s"
done

# One prefix of all the entries, keyed by them, its .pc files pointing at it.
key="$(printf '%s\n' "${entries[@]##*/}" | sha256sum | head -c 16)"
prefix="$cache/prefix-$key"
if [ ! -d "$prefix" ]; then
  tmp="$(mktemp -d "$cache/tmp.prefix.XXXXXX")"
  for e in "${entries[@]}"; do
    cp -a "$e/." "$tmp/"
    cat "$e/versions.txt" >>"$tmp/versions.all"
    find "$tmp" -path '*/pkgconfig/*.pc' -exec sed -i "s|$e|$prefix|g" {} +
  done
  mv "$tmp/versions.all" "$tmp/versions.txt"
  printf 'compiler\t%s\n' "$compiler" >>"$tmp/versions.txt"
  mv "$tmp" "$prefix"
fi
echo "$prefix"
