#!/usr/bin/env bash
# Screenshots of Sorvane's window at 96, 120 and 144 pixels per inch, for a
# person to look at: build/screenshots/sorvane-<dpi>dpi.png. Expects the
# x86-64 build; sets up Wine and a display itself when the caller (CTest's
# fixtures) has not. Fails when a screenshot could not be taken.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/wine-env.sh"
driver=$root/build/win64/tests/e2e/sorvane_driver.exe
program=$root/build/win64/Sorvane.exe
out=$root/build/screenshots
mkdir -p "$out"

ensure_wine_prefix
if [ -z "${DISPLAY:-}" ]; then
  ensure_display virtual
  start_warm_wine
  trap stop_wine_and_display EXIT
fi

policy='HKLM\Software\Microsoft\Windows\CurrentVersion\Policies\Explorer'
# The window shows a typical choice: unknown-type, removable and network drives.
"$WINE" reg add "$policy" /v NoDriveTypeAutoRun /t REG_DWORD /d 0x95 /f >/dev/null 2>&1

failed=0
for dpi in 96 120 144; do
  "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  "$WINE" "$program" >/dev/null 2>&1 &
  pid=$!
  shot=$out/sorvane-${dpi}dpi.png
  rm -f "$shot"
  if "$WINE" "$driver" wait-window 20000 >/dev/null 2>&1; then
    sleep 0.5  # let the first paint finish
    window=$(xdotool search --name '^Sorvane/Autoplay$' | head -1)
    if [ -n "$window" ]; then import -window "$window" "$shot" 2>/dev/null; fi
    "$WINE" "$driver" close >/dev/null 2>&1
  fi
  wait "$pid"
  if [ -s "$shot" ]; then
    echo "ok   screenshot at $dpi dpi: $shot ($(identify -format '%wx%h' "$shot"))"
  else
    echo "FAIL screenshot at $dpi dpi"
    failed=1
  fi
done
"$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
"$WINE" reg delete "$policy" /v NoDriveTypeAutoRun /f >/dev/null 2>&1
exit "$failed"
