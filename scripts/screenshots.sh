#!/usr/bin/env bash
# Screenshots of Sorvane's window at 96, 120 and 144 pixels per inch, for a
# person to look at: build/screenshots/sorvane-<dpi>dpi.png. Expects the
# x86-64 build; sets up Wine and a display itself when the caller (CTest's
# fixtures) has not. Fails when a screenshot could not be taken.
# The README shows the one at 120 dpi, the design's own resolution, from
# docs/sorvane-window.png: the script fails when that picture differs from
# the program's window, and with --update-readme it writes the picture anew.
#   screenshots.sh [--update-readme]
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readme_picture=$root/docs/sorvane-window.png
update_readme=
case "${1:-}" in
  --update-readme) update_readme=1 ;;
  "") ;;
  *) echo "usage: screenshots.sh [--update-readme]" >&2; exit 2 ;;
esac
source "$root/scripts/wine-env.sh"
driver=$root/build/win64/tests/e2e/sorvane_driver.exe
program=$root/build/win64/Sorvane.exe
out=$root/build/screenshots
mkdir -p "$out"

log=$(mktemp)
started=
cleanup() {
  rm -f "$log"
  [ -z "$started" ] || stop_wine_and_display
}
trap cleanup EXIT
ensure_wine_prefix
if [ -z "${DISPLAY:-}" ]; then
  started=1
  ensure_display virtual
  start_warm_wine
fi

# Runs one step; when it fails, says which and shows what it printed.
step() {  # WHAT COMMAND...
  local what=$1 status=0
  shift
  "$@" >"$log" 2>&1 </dev/null || status=$?
  [ "$status" -eq 0 ] && return 0
  echo "FAIL $what (exit status $status):"
  tr -d '\r' <"$log" | sed 's/^/  /'
  return 1
}

# The window shows a typical choice: unknown-type, removable and network drives.
step "storing 0x95 under HKLM" "$WINE" "$driver" store HKLM 0x95 || exit 1

failed=0
for dpi in 96 120 144; do
  step "setting $dpi dpi" "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f ||
    { failed=1; continue; }
  "$WINE" "$program" >/dev/null 2>&1 </dev/null &
  pid=$!
  shot=$out/sorvane-${dpi}dpi.png
  rm -f "$shot"
  # The driver returns once the whole window has painted.
  if step "the window at $dpi dpi" "$WINE" "$driver" wait-window 20000 + paint; then
    window=$(xdotool search --name '^Sorvane/Autoplay$' | head -1)
    if [ -n "$window" ]; then
      step "capturing at $dpi dpi" import -window "$window" "$shot"
    else
      echo "FAIL no X window named 'Sorvane/Autoplay' at $dpi dpi"
    fi
  fi
  step "closing the window at $dpi dpi" "$WINE" "$driver" close || failed=1
  wait "$pid"
  if [ -s "$shot" ]; then
    echo "ok   screenshot at $dpi dpi: $shot ($(identify -format '%wx%h' "$shot"))"
  else
    echo "FAIL screenshot at $dpi dpi"
    failed=1
  fi
done
# Wine draws the window the same way at every run, so the README's picture
# must match the new screenshot pixel for pixel.
shot=$out/sorvane-120dpi.png
if [ ! -s "$shot" ]; then
  echo "FAIL no screenshot at 120 dpi for the README's picture"
  failed=1
elif [ -n "$update_readme" ]; then
  cp "$shot" "$readme_picture" && echo "ok   the README's picture written anew: docs/sorvane-window.png" || failed=1
elif [ ! -s "$readme_picture" ]; then
  echo "FAIL the README's picture docs/sorvane-window.png is missing: scripts/screenshots.sh --update-readme"
  failed=1
else
  differing=$(compare -metric AE "$readme_picture" "$shot" null: 2>&1)
  if [ "$differing" = 0 ]; then
    echo "ok   the README's picture (docs/sorvane-window.png) is the window at 120 dpi"
  else
    echo "FAIL the README's picture (docs/sorvane-window.png) differs from the window at 120 dpi ($differing pixels);"
    echo "     look at $shot, and if it is right: scripts/screenshots.sh --update-readme"
    failed=1
  fi
fi

step "setting 96 dpi back" "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f || failed=1
step "deleting the value" "$WINE" "$driver" store HKLM absent || failed=1
exit "$failed"
