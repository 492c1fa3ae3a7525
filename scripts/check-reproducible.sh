#!/usr/bin/env bash
# Builds the shipped 32-bit program a second time from a copy of the sources
# in another folder and compares it with build/win32/Sorvane.exe byte for byte.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
copy=$root/build/repro/src
mkdir -p "$copy"
# cp -a keeps the times, so a second run rebuilds nothing that did not change.
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp -a --parents -t "$copy")
if [ ! -f "$copy/build/win32/build.ninja" ]; then
  cmake -S "$copy" --preset win32 >/dev/null 2>&1 || { echo "FAIL second build: configure"; exit 1; }
fi
cmake --build "$copy/build/win32" --target Sorvane >/dev/null 2>&1 || { echo "FAIL second build"; exit 1; }
a=$(sha256sum <"$root/build/win32/Sorvane.exe" | cut -d' ' -f1)
b=$(sha256sum <"$copy/build/win32/Sorvane.exe" | cut -d' ' -f1)
if [ "$a" = "$b" ]; then
  echo "ok   reproducible PE32 (sha256 $a)"
else
  echo "FAIL reproducible PE32: $a from $root, $b from $copy"
  exit 1
fi
