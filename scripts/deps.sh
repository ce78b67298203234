#!/bin/bash
# Installs the Debian packages that the build and the tests need and that
# this machine lacks. Usage: scripts/deps.sh [run|test]
set -euo pipefail
mode=${1:-run}
pkgs=(cmake g++ make)
# zlib: the PNG encoder's deflate and CRC-32, for Linux and the Windows build.
pkgs+=(zlib1g-dev)
if [ "$mode" = test ]; then
  pkgs+=(libgtest-dev libstb-dev xorriso clang libclang-rt-14-dev mandoc time)
  # Packaging and the Windows build: manual page checkers, cpack DEB, mingw-w64, wine.
  # file: cpack reads the program with it to find the shared-library dependencies.
  pkgs+=(groff-base man-db dpkg-dev file g++-mingw-w64-x86-64-posix wine64)
  # PNG output: zlib for the Windows build; a second decoder and a checker for the tests.
  pkgs+=(libz-mingw-w64-dev libspng-dev pngcheck)
fi
# CHD images: zlib, liblzma, libzstd and libFLAC for the CD codecs, and
# pkg-config to find them; chdman (mame-tools) makes the tests' CHDs, and
# the mingw-w64 zlib builds the Windows reader.
pkgs+=(pkg-config zlib1g-dev liblzma-dev libzstd-dev libflac-dev)
if [ "$mode" = test ]; then
  pkgs+=(mame-tools libz-mingw-w64-dev)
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
