#!/usr/bin/env bash
# Builds Sorvane and opens its window under Wine, on a fresh Debian machine.
# With DISPLAY set, the window opens on that display and the command returns
# when it is closed. Without one, it opens on a virtual display: the command
# saves a screenshot, prints where, and the registry value the window shows,
# then closes the window through its close box, as a user would.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target Sorvane sorvane_driver | grep -vE '^\[[0-9]+/[0-9]+\] ' || true

source scripts/wine-env.sh
ensure_wine_prefix

if [ -n "${DISPLAY:-}" ]; then
  exec "$WINE" build/win64/Sorvane.exe
fi

ensure_display virtual
start_warm_wine
trap stop_wine_and_display EXIT
"$WINE" build/win64/Sorvane.exe >/dev/null 2>&1 &
program=$!
# Returns once the window has painted, so the screenshot shows it drawn.
"$WINE" build/win64/tests/e2e/sorvane_driver.exe wait-window 30000 + paint >/dev/null
shot=$root/build/sorvane-window.png
import -window "$(xdotool search --name '^Sorvane/Autoplay$' | head -1)" "$shot"
echo "Sorvane's window is open on a virtual display; screenshot: $shot"
# The driver tells a missing value (exit code 3) from a failed read.
status=0
value=$("$WINE" build/win64/tests/e2e/sorvane_driver.exe query HKLM 2>&1 </dev/null | tr -d '\r') || status=$?
case "$status" in
  0) echo "NoDriveTypeAutoRun under HKEY_LOCAL_MACHINE: $value" ;;
  3) echo "NoDriveTypeAutoRun under HKEY_LOCAL_MACHINE: not set" ;;
  *) echo "NoDriveTypeAutoRun under HKEY_LOCAL_MACHINE could not be read: $value" ;;
esac
"$WINE" build/win64/tests/e2e/sorvane_driver.exe close >/dev/null
wait "$program"
echo "The window was closed through its close box."
