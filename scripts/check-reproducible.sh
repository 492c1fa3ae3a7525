#!/usr/bin/env bash
# Builds the shipped 32-bit program a second time, from a fresh `git archive`
# export of the checkout's sources in another folder, and compares it with
# build/win32/Sorvane.exe byte for byte. The export holds exactly the tracked
# files as the working tree has them (uncommitted changes included, through
# `git stash create`, which changes no branch and no stash): a file deleted
# from the repository is gone from it too, and an untracked one is never in
# it. An export is made once per source tree and kept under its tree's hash,
# so a second run of the same sources builds nothing; any other export is
# removed first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fail() {
  echo "FAIL reproducible PE32: $*"
  exit 1
}
[ -f "$root/build/win32/Sorvane.exe" ] || fail "no $root/build/win32/Sorvane.exe to compare with"
commit=$(git -C "$root" stash create) || fail "git stash create failed"
commit=${commit:-$(git -C "$root" rev-parse HEAD)} || fail "no commit to export"
tree=$(git -C "$root" rev-parse "$commit^{tree}") || fail "no tree for $commit"
repro=$root/build/repro
copy=$repro/$tree
built=$copy/build/win32/Sorvane.exe
if [ ! -f "$copy/.complete" ]; then
  rm -rf "$repro"
  mkdir -p "$copy"
  git -C "$root" archive --format=tar "$commit" | tar -x -C "$copy" || fail "exporting $tree failed"
  log=$repro/build.log
  cmake -S "$copy" --preset win32 >"$log" 2>&1 || { tail -n 20 "$log"; fail "configuring the export failed"; }
  cmake --build "$copy/build/win32" --target Sorvane >>"$log" 2>&1 || { tail -n 20 "$log"; fail "building the export failed"; }
  touch "$copy/.complete"
fi
a=$(sha256sum <"$root/build/win32/Sorvane.exe" | cut -d' ' -f1)
b=$(sha256sum <"$built" | cut -d' ' -f1)
if [ "$a" = "$b" ]; then
  echo "ok   reproducible PE32 (sha256 $a), from an export of tree $tree"
else
  fail "$a from $root, $b from the export in $copy"
fi
