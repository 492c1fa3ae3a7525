#!/usr/bin/env bash
# One Wine 10 session of the kit's tests, inside the Debian 13 root
# (kit-wine10.sh starts it there through root.sh): a prefix made anew by
# `wineboot -i` alone, a display with a window manager and a warm
# wineserver, as tests/session.sh makes them for Wine 8, plus an elevated
# prompt: a copy of cmd.exe with an external manifest that asks for
# administrator rights. Wine 10 starts every other program unelevated, as
# Windows does.
#
#   inside.sh x86-64|pe32 KIT-ZIP   tests/kit/kit-test.sh's full run of the
#                                   kit on that build, from the elevated prompt
#   inside.sh elevation KIT-ZIP     both sides of elevation: from a plain
#                                   prompt the kit refuses and changes
#                                   nothing; from the elevated one it runs
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:?usage: $0 x86-64|pe32|elevation KIT-ZIP}
zip=${2:?usage: $0 MODE KIT-ZIP}
: "${SORVANE_TEST_SESSION:?run through kit-wine10.sh, which sets the session}"
# shellcheck source=../../scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
session=$root/tests/session.sh
winepath_of() { echo "Z:${1//\//\\}"; }

fail() {
  echo "FAIL wine10.$mode: $*"
  exit 1
}
finish() {
  "$session" wine-stop >/dev/null 2>&1 || true
  "$session" display-stop >/dev/null 2>&1 || true
}
trap finish EXIT

echo "== Windows here: $("$WINE" --version) on Debian $(cat /etc/debian_version);" \
  "32-bit x86 programs: $(wine32_way)"
"$session" prefix-fresh
"$session" display-start-wm
"$session" wine-start
# The display the fixture started, which wine-env.sh found no trace of when
# it was sourced above: every Windows program started from here is on it.
DISPLAY=$(cat "$SORVANE_TEST_SESSION/display")
export DISPLAY

elevated_folder=$WINEPREFIX/drive_c/sorvane-elevated
mkdir -p "$elevated_folder"
cp "$WINEPREFIX/drive_c/windows/system32/cmd.exe" "$elevated_folder/elevcmd.exe"
cat >"$elevated_folder/elevcmd.exe.manifest" <<'EOF'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
</assembly>
EOF
export SORVANE_ELEVATED_CMD='C:\sorvane-elevated\elevcmd.exe'
elevated=$here/elevated.sh

case "$mode" in
  x86-64 | pe32)
    SORVANE_WINE=$elevated "$root/tests/kit/kit-test.sh" "$mode" "$zip"
    ;;

  elevation)
    work=$(mktemp -d "$SORVANE_TEST_SESSION/run.XXXXXX")
    kit=$work/kit
    mkdir "$kit"
    (cd "$kit" && unzip -q "$zip") || fail "cannot unpack $zip"
    cp "$root/build/win32/Sorvane.exe" "$kit/Sorvane.exe"
    driver=$root/build/win64/tests/e2e/sorvane_driver.exe
    policy_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Policies\Explorer'
    # First, before the policy is planted (its scenario deletes HKCU's
    # value): the program itself asks for administrator rights. Started by an
    # unelevated process, Windows' CreateProcess refuses it with
    # ERROR_ELEVATION_REQUIRED (740); the driver must then say so and end,
    # never hang. Wine 10 does not refuse it: the program starts (whether
    # elevated or not, the driver cannot tell), and the scenario runs.
    printf 'scenario start-unelevated\n  store HKCU absent\n  start\n  wait-window + close\n  expect-exit 0\n' >"$work/start.txt"
    status=0
    (cd "$work" && timeout --kill-after=10 100 "$WINE" cmd /c "$(winepath_of "$driver")" run start.txt \
      --program "$(winepath_of "$kit/Sorvane.exe")" >"$work/driver.txt" 2>&1 </dev/null) || status=$?
    tr -d '\r' <"$work/driver.txt" | sed 's/^/  | /'
    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "the driver from a plain prompt did not end within 100 s"
    if grep -q 'cannot start' "$work/driver.txt"; then
      grep -q 'error 740' "$work/driver.txt" ||
        fail "the driver from a plain prompt could not start Sorvane.exe and did not name error 740 (ERROR_ELEVATION_REQUIRED), above"
      echo "ok from a plain prompt the driver could not start Sorvane.exe and named error 740 (exit code $status)"
    else
      echo "ok from a plain prompt the driver ended (exit code $status); this Windows started Sorvane.exe, where Windows refuses it with 740"
    fi

    # Values of our own in both keys, and a second value beside HKLM's,
    # written from the elevated prompt; then what the kit saves of them,
    # read as it reads them.
    "$elevated" "$driver" store HKLM 0x3C + store HKCU 0x20 >"$work/out.txt" 2>&1 </dev/null ||
      fail "planting the policy from the elevated prompt: $(tr -d '\r' <"$work/out.txt")"
    "$elevated" reg add "$policy_key" /v NoDriveAutoRun /t REG_DWORD /d 3 /f >"$work/out.txt" 2>&1 </dev/null ||
      fail "reg add NoDriveAutoRun from the elevated prompt: $(tr -d '\r' <"$work/out.txt")"
    snapshot() {  # FILE
      "$WINE" "$driver" policy-snapshot >"$1" 2>&1 </dev/null || fail "policy-snapshot: $(tr -d '\r' <"$1")"
    }
    snapshot "$work/before.txt"
    # Where a kit keeps the policy as it found it, on this machine.
    saved_file=$("$WINE" "$driver" saved-policy-path 2>/dev/null </dev/null | tr -d '\r')
    saved_file=$("$WINE" winepath -u "$saved_file" 2>/dev/null </dev/null | tr -d '\r')
    [ -n "$saved_file" ] || fail "the driver named no saved-policy file"
    # Prints the console of a kit run and keeps its exit code in kit_status.
    kit_status=
    run_kit() {  # LAUNCHER ARGS...
      kit_status=0
      (cd "$kit" && "$@" >"$work/console.txt" 2>&1 </dev/null) || kit_status=$?
      tr -d '\r' <"$work/console.txt" >"$work/console.log"
    }
    console() { sed 's/^/  | /' "$work/console.log"; }
    expect_nothing_changed() {  # WHEN
      snapshot "$work/after.txt"
      diff "$work/before.txt" "$work/after.txt" >"$work/diff.txt" ||
        fail "$1, the policy keys differ from before (< before, > after):"$'\n'"$(cat "$work/diff.txt")"
      [ ! -e "$saved_file" ] || fail "$1, the kit left $saved_file"
    }

    # A plain prompt: refused before anything is saved or written, with the
    # way to an elevated prompt that README.txt gives.
    for args in "" "--restore"; do
      # shellcheck disable=SC2086  # no arguments, or one word
      run_kit "$WINE" cmd /c run.cmd $args
      [ "$kit_status" -eq 2 ] || { console; fail "run.cmd $args from a plain prompt ended with exit code $kit_status, expected 2 (its console above)"; }
      grep -q 'must run elevated' "$work/console.log" && grep -q 'Run as administrator' "$work/console.log" ||
        { console; fail "run.cmd $args from a plain prompt did not say that it must run elevated and how (its console above)"; }
      [ ! -e "$kit/report" ] || fail "run.cmd $args from a plain prompt made the report folder $kit/report"
      expect_nothing_changed "after run.cmd $args from a plain prompt"
      echo "ok refused from a plain prompt: run.cmd $args, exit code 2, the elevation text, nothing saved or changed"
    done
    console

    # The elevated prompt: the kit runs, and puts the policy back.
    run_kit "$elevated" cmd /c run.cmd --only startup-shows-stored-value
    [ "$kit_status" -eq 0 ] || { console; fail "run.cmd from the elevated prompt ended with exit code $kit_status, expected 0 (its console above)"; }
    grep -q 'startup-shows-stored-value' "$kit/report/junit.xml" ||
      fail "the elevated run's report/junit.xml does not name the scenario it ran"
    expect_nothing_changed "after run.cmd from the elevated prompt"
    console
    echo "ok from the elevated prompt the kit ran and put the policy back"
    ;;
  *)
    echo "usage: $0 x86-64|pe32|elevation KIT-ZIP" >&2
    exit 2
    ;;
esac
