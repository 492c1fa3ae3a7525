#!/usr/bin/env bash
# A hunt for a start that fails: starts the program COUNT times in a row,
# each through the one launch function, the driver waiting for its window
# and closing it through its close box, and counts what failed. Every
# failure is reported as a scenario's would be: what the driver said, the
# launcher's exit status and stderr, and the processes and windows seen.
# Not a test; run it beside a test run, or two at once, to load the machine.
#   tests/e2e/start-loop.sh [--pe32] [--dpi] COUNT
# --dpi changes LogPixels (96, 120, 144 in turn) before every start, as the
# screenshots do, and puts the prefix's value back at the end.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dpi=
while [ $# -gt 1 ]; do
  case "$1" in
    --pe32) export E2E_BUILD=pe32 ;;
    --dpi) dpi=1 ;;
    *) break ;;
  esac
  shift
done
count=${1:?usage: start-loop.sh [--pe32] [--dpi] COUNT}
# shellcheck source=lib.sh
source "$here/lib.sh"

finish() {
  [ -z "$dpi" ] || "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
    /d "$SORVANE_PREFIX_DPI" /f >/dev/null 2>&1 </dev/null || true
  e2e_finish
}
trap finish EXIT
e2e_prepare || { echo "FAIL $E2E_SETUP_FAILURE"; exit 1; }
echo "display $DISPLAY, prefix $WINEPREFIX, build $E2E_BUILD"

failures=0
started=$SECONDS
dpis=(96 120 144)
for ((i = 1; i <= count; i++)); do
  if [ -n "$dpi" ]; then
    "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "${dpis[i % 3]}" /f \
      >"$E2E_TMP/reg.out" 2>&1 </dev/null || { echo "start $i: reg add failed: $(tr -d '\r' <"$E2E_TMP/reg.out")"; }
  fi
  start_program
  status=0
  driver_run wait-window + close >"$E2E_TMP/loop.out" || status=$?
  # After a failed step the program may still run: the report says so, and
  # only then is it ended.
  [ "$status" -ne 0 ] || wait_program
  if [ "$status" -ne 0 ] || [ "$program_status" -ne 0 ]; then
    failures=$((failures + 1))
    echo "start $i FAILED: $(ended "$status" sorvane_driver wait-window + close)"
    program_report | sed 's/^/  /'
  fi
  end_program
  program_pid=''
  [ $((i % 100)) -ne 0 ] || echo "$i starts, $failures failed, $((SECONDS - started)) s"
done
echo "done: $count starts, $failures failed, $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
