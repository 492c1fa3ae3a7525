#!/usr/bin/env bash
# Installs what building, running and testing Sorvane needs on a fresh Debian
# machine (as root), and nothing that is already there.
set -euo pipefail

packages=(
  cmake ninja-build googletest                                   # build and unit tests
  g++-mingw-w64-x86-64-posix                                     # the tested Windows build
  g++-mingw-w64-i686-win32                                       # the shipped one: no threads, no pthread runtime
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686              # windres, objdump
  wine64 fonts-wine                                              # running them here
  xvfb xauth x11-utils xdotool imagemagick                       # a display, screenshots
  icoutils                                                       # reading the icon back
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
