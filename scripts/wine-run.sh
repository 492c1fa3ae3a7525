#!/usr/bin/env bash
# Runs a Windows program of the x86-64 build under Wine in the project's
# private prefix: CTest's emulator for the Windows tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
if ! wine_prefix_ready; then
  echo "The Wine prefix $WINEPREFIX is missing: run scripts/test.sh, which creates it." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "No DISPLAY: the Windows tests need an X display (scripts/test.sh starts Xvfb)." >&2
  exit 1
fi
# Wine starts its own helper processes on demand, and they would inherit (and
# hold open long after the test has ended) a pipe that CTest is reading. Only
# this script holds CTest's pipes; the program writes into files.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
"$WINE" "$@" >"$out" 2>"$err" </dev/null || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
