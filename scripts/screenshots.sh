#!/usr/bin/env bash
# Screenshots of Sorvane's window at 96, 120 and 144 pixels per inch, for a
# person to look at: build/screenshots/sorvane-<dpi>dpi.png. Sets up Wine and
# a display itself when the caller (CTest's fixtures) has not. Fails when a
# screenshot could not be taken.
# The README shows the one at 120 dpi, the design's own resolution, from
# docs/sorvane-window.png: the script fails when that picture differs from
# the program's window, and with --update-readme it writes the picture anew.
#   screenshots.sh [--pe32] [--update-readme]
# With --pe32 the window is the shipped build/win32/Sorvane.exe's, under
# Wine's 32-bit loader in qemu; without, the x86-64 build's.
# LogPixels and the machine's policy value are put back on every way out,
# an interrupted run included: the other tests of the session rely on both.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
readme_picture=$root/docs/sorvane-window.png
update_readme=
while [ $# -gt 0 ]; do
  case "$1" in
    --pe32) export E2E_BUILD=pe32 ;;
    --update-readme) update_readme=1 ;;
    *) echo "usage: screenshots.sh [--pe32] [--update-readme]" >&2; exit 2 ;;
  esac
  shift
done
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
out=$root/build/screenshots
mkdir -p "$out"

failed=0
# ---- putting things back ----
# The machine's value as it was (a REG_DWORD or none), read before the first
# change; LogPixels as the prefix has it.
machine_before=
dpi_changed=
restore() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  if [ -n "$dpi_changed" ]; then
    step "setting $SORVANE_PREFIX_DPI dpi back" set_dpi "$SORVANE_PREFIX_DPI" || status=1
  fi
  if [ -n "$machine_before" ]; then
    step "putting the machine's value back ($machine_before)" driver_run store HKLM "$machine_before" || status=1
  fi
  [ "$status" -eq 0 ] || [ -z "$program_pid" ] || program_report
  e2e_finish
  exit "$status"
}
trap restore EXIT
trap 'echo "FAIL interrupted"; exit 130' INT TERM

# Runs one step; when it fails, says which and shows what it printed. The
# step runs in a subshell, so that a signal's trap, which runs once the
# step is over, writes to the script's own output and not into the log.
step() {  # WHAT COMMAND...
  local what=$1 status=0
  shift
  ("$@") >"$E2E_TMP/step.log" 2>&1 </dev/null || status=$?
  [ "$status" -eq 0 ] && return 0
  echo "FAIL $what ($(status_text "$status")):"
  tr -d '\r' <"$E2E_TMP/step.log" | sed 's/^/  /'
  return 1
}

set_dpi() {  # DPI
  "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f
}

e2e_prepare || { echo "FAIL $E2E_SETUP_FAILURE"; exit 1; }

# The value the window shows is set through the driver, which knows the key;
# what was there is kept to be put back.
status=0
current=$(driver_run query HKLM) || status=$?
case "$status:$current" in
  3:*) machine_before=absent ;;
  "0:REG_DWORD "*) machine_before=${current#REG_DWORD } ;;
  *) echo "FAIL reading the machine's value: $current ($(status_text "$status"))"; exit 1 ;;
esac
# A typical choice: unknown-type, removable and network drives.
step "storing 0x95 under HKLM" driver_run store HKLM 0x95

for dpi in 96 120 144; do
  dpi_changed=1
  step "setting $dpi dpi" set_dpi "$dpi"
  shot=$out/sorvane-${dpi}dpi.png
  rm -f "$shot"
  start_program
  # The driver returns once the whole window has painted. Wine marks each X
  # window with the Unix pid of the process that made it (_NET_WM_PID from
  # getpid(), set_initial_wm_hints in dlls/winex11.drv/window.c): for the
  # PE32 that is the qemu process start_program started.
  step "the window at $dpi dpi" driver_run wait-window + paint
  window=$(xdotool search --onlyvisible --pid "$program_pid" | head -n 1)
  [ -n "$window" ] || { echo "FAIL no visible X window of process $program_pid at $dpi dpi"; exit 1; }
  step "capturing at $dpi dpi" import -window "$window" "$shot"
  step "closing the window at $dpi dpi" driver_run close
  expect_exit_code 0
  echo "ok   screenshot at $dpi dpi: $shot ($(identify -format '%wx%h' "$shot"))"
done

# Wine draws the window the same way at every run, so the README's picture
# must match the new screenshot pixel for pixel.
shot=$out/sorvane-120dpi.png
if [ -n "$update_readme" ]; then
  cp "$shot" "$readme_picture"
  echo "ok   the README's picture written anew: docs/sorvane-window.png"
elif [ ! -s "$readme_picture" ]; then
  echo "FAIL the README's picture docs/sorvane-window.png is missing: scripts/screenshots.sh --update-readme"
  failed=1
else
  differing=$(compare -metric AE "$readme_picture" "$shot" null: 2>&1 || true)
  if [ "$differing" = 0 ]; then
    echo "ok   the README's picture (docs/sorvane-window.png) is the window at 120 dpi"
  else
    echo "FAIL the README's picture (docs/sorvane-window.png) differs from the window at 120 dpi ($differing pixels);"
    echo "     look at $shot, and if it is right: scripts/screenshots.sh --update-readme"
    failed=1
  fi
fi
exit "$failed"
