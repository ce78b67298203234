#!/bin/bash
# Installs the Debian packages that the build and the tests need and that
# this machine lacks. Usage: scripts/deps.sh [run|test|windows]
set -euo pipefail
mode=${1:-run}
pkgs=(cmake g++ make)
# The Windows build's libraries, cross-built from Debian's source packages
# by scripts/windows-deps.sh: mingw-w64 with its static zlib, apt's source
# download and dpkg-source, and what the libraries' own builds run.
windows=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev ca-certificates perl)
if [ "$mode" = windows ]; then
  pkgs=(cmake make pkg-config "${windows[@]}")
fi
# The codecs: libdeflate for PNG output, zlib for small PNG files and the
# cdzl hunks of CHD images; libzstd and libFLAC for the other CHD codecs,
# found by pkg-config; liblzma for the tests' reference of cdlz's LZMA.
if [ "$mode" != windows ]; then
  pkgs+=(pkg-config zlib1g-dev liblzma-dev libzstd-dev libflac-dev libdeflate-dev)
  # The manifest: SHA-256 from OpenSSL's libcrypto, JSON from nlohmann-json.
  pkgs+=(libssl-dev nlohmann-json3-dev)
  # libspng: the PNG reader of halvorn-insert (and the tests' second PNG decoder).
  pkgs+=(libspng-dev)
fi
if [ "$mode" = test ]; then
  pkgs+=(libgtest-dev libstb-dev xorriso clang libclang-rt-14-dev mandoc time strace)
  # Packaging and the Windows build: manual page checkers, cpack DEB, mingw-w64
  # with its static zlib, wine.
  # file: cpack reads the program with it to find the shared-library dependencies.
  # lintian: the package check, which must report no error and no warning.
  # zip and unzip: the Windows release archive.
  # python3: the pseudo-terminal that the dialogue runs on under wine.
  pkgs+=(groff-base man-db file lintian wine64 zip unzip python3 "${windows[@]}")
  # Independent tools of the tests: a PNG checker (and Pillow, a third
  # reader, for bench/png_sizes.sh); chdman (mame-tools) makes the CHD
  # images.
  pkgs+=(pngcheck mame-tools python3-pil)
  # xdelta3: applies the patches of halvorn-insert --patch in the tests.
  pkgs+=(xdelta3)
  # jq: a second reader of the manifests in the tests; nlohmann-json and
  # python3's json module: the readers of the sprite atlases.
  pkgs+=(jq nlohmann-json3-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q || true
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
