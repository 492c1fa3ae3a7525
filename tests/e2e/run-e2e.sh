#!/usr/bin/env bash
# End-to-end under Wine: the Wine adapter around the scenario runner. The
# scenarios themselves are data, in tests/e2e/scenarios.txt, which the test
# kit runs on Windows too; sorvane_driver.exe runs them here as it does
# there: it sets both policy values up, starts the program itself, drives it
# through what is on screen, takes its exit code and reads the result back
# (once with the system's reg.exe, a reader that shares no code with ours),
# in one Windows process per scenario. What this script adds is Wine's: the
# tests' prefix, a virtual display, a warm wineserver and, for the PE32, the
# kernel's way to start it (below). The prefix is the tests' own, so no value
# found there needs keeping.
#
#   tests/e2e/run-e2e.sh --list     the scenarios' names
#   tests/e2e/run-e2e.sh [--pe32] [--program FILE] SCENARIO
#                                   runs one: "ok NAME", or "FAIL NAME: WHY"
#                                   with what the program was doing, and a
#                                   non-zero exit
# Without --pe32 the scenario drives the x86-64 build/win64/Sorvane.exe, a
# developer's quick form. With --pe32 it drives the shipped 32-bit
# build/win32/Sorvane.exe: the 64-bit driver starts it as a Windows process
# starts any program, and Wine hands it to its 32-bit loader, which this
# kernel runs through qemu-user once binfmt_misc knows qemu (tests/binfmt.sh;
# CTest's fixture registers it, or this script does when run alone, and
# either leaves it as found). --program names another file of that build
# (the signed release's Sorvane.exe).
# CTest runs every scenario once on the PE32 inside the test kit's run
# (kit.pe32, tests/kit); a few also run here as e2e.NAME on the x86-64
# build:   ctest --preset win64 -L e2e
#
# Where the 32-bit program meets a different Windows: the policy key. On
# 64-bit Windows a 32-bit process sees HKLM\Software through the registry
# redirector, but Microsoft's table "Registry Keys Affected by WOW64" lists
# HKLM\Software\Microsoft\Windows\CurrentVersion\Policies as shared (one key
# in both views) on every 64-bit Windows, Windows 7 and later included, so the
# PE32 writes where 64-bit components read, with no KEY_WOW64_64KEY. Under Wine
# the same holds for another reason: wineserver itself shares only
# Software\Classes, but wineboot (wine.inf, section Wow64) makes the 32-bit
# view's Software\Wow6432Node\...\CurrentVersion\Policies a registry link to
# the 64-bit key. The driver is x86-64 and reads the 64-bit view, as 64-bit
# Windows components do; a prefix without that link would show up as a PE32
# scenario failing on the stored value, not as a pass.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scenarios=$here/scenarios.txt

# The names, for CMake, which lists them when it configures, before anything
# is built: the file's `scenario NAME` lines, and each row of a `rows`
# block named by its pattern. The driver reads the whole file; the kit's
# test holds its report to this list.
if [ "${1:-}" = --list ]; then
  exec awk '
    /^[ \t]*(#|$)/ { next }
    /^[^ \t]/ {
      block = $1
      if (block == "scenario") print $2
      if (block == "template") { params[$2] = ""; for (i = 3; i <= NF; i++) params[$2] = params[$2] " " $i }
      if (block == "rows") { pattern = $3; n = split(params[$2], names, " ") }
      next
    }
    block == "rows" {
      name = pattern
      for (i = 1; i <= n; i++) {
        value = $i
        if (i == n) { value = $0; sub(/^[ \t]*/, "", value); for (j = 1; j < n; j++) sub(/^[^ \t]+[ \t]+/, "", value); sub(/[ \t]+$/, "", value) }
        gsub("\\{" names[i] "\\}", value, name)
      }
      print name
    }' "$scenarios"
fi

if [ "${1:-}" = --pe32 ]; then
  export E2E_BUILD=pe32
  shift
fi
if [ "${1:-}" = --program ]; then
  export E2E_PROGRAM=${2:?--program FILE}
  shift 2
fi
[ $# -eq 1 ] || { echo "usage: $0 --list | [--pe32] [--program FILE] SCENARIO   (or: ctest --preset win64 -R SCENARIO)" >&2; exit 2; }
# shellcheck source=lib.sh
source "$here/lib.sh"

# Alone, outside CTest's session, the PE32's way in is registered here and
# undone on the way out.
binfmt_state=
finish() {
  e2e_finish
  [ -z "$binfmt_state" ] || { "$here/../binfmt.sh" stop "$binfmt_state" >/dev/null; rm -rf "$binfmt_state"; }
}
trap finish EXIT
if [ "$E2E_BUILD" = pe32 ] && [ -z "${SORVANE_TEST_SESSION:-}" ]; then
  binfmt_state=$(mktemp -d)
  "$here/../binfmt.sh" start "$binfmt_state" >/dev/null || { echo "FAIL $1: the PE32 cannot be started here (above)"; exit 1; }
fi
e2e_prepare || { echo "FAIL $1: $E2E_SETUP_FAILURE"; exit 1; }
# The driver bounds every wait of its own; this bound, below CTest's
# timeout, is for a driver that hangs all the same, which CTest would kill
# without a word.
out=$E2E_TMP/driver.out status=0
timeout --kill-after=10 "${E2E_BOUND:-100}" "$WINE" "$E2E_DRIVER" run "$(winepath_of "$scenarios")" \
  --program "$(winepath_of "$E2E_PROGRAM")" --only "$1" >"$out" 2>&1 </dev/null || status=$?
tr -d '\r' <"$out"
[ "$status" -ne 124 ] && [ "$status" -ne 137 ] ||
  echo "FAIL $1: the driver did not end within ${E2E_BOUND:-100} s (E2E_BOUND) and was stopped"
exit "$status"
