#!/usr/bin/env bash
# CTest's emulator for the Windows tests: runs a program of the x86-64 build
# (or, with --pe32, of the 32-bit build under Wine's 32-bit loader in qemu)
# in the tests' own session (prefix and display), through the one launch
# function of scripts/wine-env.sh.
#   wine-run.sh --session DIR [--pe32] PROGRAM [ARGS...]
set -euo pipefail
if [ "${1:-}" = --session ]; then
  export SORVANE_TEST_SESSION=$2
  shift 2
fi
build=x86-64
if [ "${1:-}" = --pe32 ]; then
  build=pe32
  shift
fi
# shellcheck source=scripts/wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
# CTest lists a test program's cases before any fixture has run, so the
# listing may be the first thing to need the prefix. It needs no display.
listing=
[[ " $* " == *" --gtest_list_tests "* ]] && listing=1
if ! wine_prefix_ready; then
  if [ -n "$listing" ]; then
    ensure_wine_prefix >/dev/null
  else
    echo "The Wine prefix $WINEPREFIX is missing: the fixture 'wine_prefix' did not run." >&2
    exit 1
  fi
fi
if [ -z "${DISPLAY:-}" ] && [ -z "$listing" ]; then
  echo "No DISPLAY: the fixture 'display' did not run." >&2
  exit 1
fi
# Only this script holds CTest's pipes; the program writes into files.
# The program gets a bound of its own, below CTest's timeout (120 s in the
# presets): CTest kills this script on its timeout before it could print
# anything, whereas here an overrun still shows what the program had said.
# The caller's WINEDEBUG holds (overrun.sh asks for Wine's seh channel).
limit=${SORVANE_WINE_RUN_LIMIT:-100}
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
SORVANE_LAUNCH_ENV=("WINEDEBUG=$WINEDEBUG")
SORVANE_LAUNCH_BOUND=$limit
start_under_test "$build" "$out" "$err" "$@"
status=0
wait "$SORVANE_PROGRAM_PID" || status=$?
cat "$out"
cat "$err" >&2
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "wine-run.sh: $(basename "$1") did not end within $limit s and was stopped; its output is above" >&2
fi
exit "$status"
