#!/usr/bin/env bash
# One run of the shipped 32-bit program as a user meets it: every other test
# runs the x86-64 build, so this is the only look at the binary that users
# get. This kernel cannot execute 32-bit ELF, so Wine's 32-bit loader runs
# under qemu-user 10 (from backports): a few seconds to the window. Debian
# 12's qemu 7.2 takes a minute for the same start, all of it in the address
# space reservations Wine's loader makes.
#
# The program loads the common controls 6 through its manifest, shows the
# stored 0x95, takes one changed box and Apply, answers with the completion
# box, leaves the new value in both keys and ends through its close box with
# exit code 0. A 64-bit checker under the same wineserver judges the window;
# reg.exe reads the keys back. Run alone, it keeps a prefix of its own in
# build/wineprefix-pe32 (made once), and its wineserver, display and qemu
# process are ended on every path; under CTest it runs in the PE32 session
# (SORVANE_TEST_SESSION), whose fixtures made the prefix and keep the display
# and the wineserver, and ends only its own processes. Nobody else's prefix
# is touched.
#
#   SORVANE_PE32_CHECKER=.../sorvane_pe32_check.exe scripts/smoke-pe32.sh PROGRAM
#   scripts/smoke-pe32.sh --console PROGRAM
#
# With --console, PROGRAM is a console program of the 32-bit build, run in
# the same prefix without a display: its output and exit code are the test's.
#
# Exit code 0 only when every check held; each check prints an "ok" or a
# "FAIL" line. The packages come from scripts/setup.sh --test.
# SORVANE_PE32_TIMEOUT (seconds, default 300) bounds the wait for the window:
# under qemu 7.2, 145 s were seen with both cores busy.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SORVANE_WINEPREFIX=${SORVANE_PE32_WINEPREFIX:-$root/build/wineprefix-pe32}
source "$root/scripts/wine-env.sh"
WINE32=/usr/lib/wine/wine
console=
if [ "${1:-}" = --console ]; then
  console=1
  shift
fi
program=${1:-}
checker=${SORVANE_PE32_CHECKER:-}
out=$root/build/smoke
shot=$out/pe32-window.png
wine_log=$out/pe32-wine.log
window_timeout=${SORVANE_PE32_TIMEOUT:-300}
step_timeout_ms=120000
policy='Software\Microsoft\Windows\CurrentVersion\Policies\Explorer'
stored=0x95 stored_bits=1101000 # unknown-type, removable and network drives
changed_box=3 changed_bits=1111000 changed=0x9D # ... and fixed drives
# The 32-bit half of the side-by-side store (scripts/wine-env.sh adds it).
common_controls=$SORVANE_X86_COMMON_CONTROLS

now_ms() { echo $(($(date +%s%N) / 1000000)); }
since() { local ms=$(($(now_ms) - $1)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }
started=$(now_ms)

ok() { echo "ok   PE32 smoke: $*"; }
fail() {
  echo "FAIL PE32 smoke: $*"
  exit 1
}

# The checker has said why in a FAIL line, unless it died before it could.
checker_failed() {
  grep -q '^FAIL ' "$1" && exit 1
  fail "$2"
}

xvfb_pid='' server_started='' qemu_pid='' checker_pid='' scratch=''
cleanup() {
  local status=$?
  set +e
  trap - ERR
  [ -n "$checker_pid" ] && kill "$checker_pid" 2>/dev/null
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
  if [ -n "$server_started" ]; then
    # WINEPREFIX is this script's own: only its wineserver and clients die.
    "$WINESERVER" -k 2>/dev/null
    timeout 30 "$WINESERVER" -w 2>/dev/null
  fi
  [ -n "$qemu_pid" ] && wait "$qemu_pid" 2>/dev/null
  [ -n "$checker_pid" ] && wait "$checker_pid" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  [ -n "$scratch" ] && rm -rf "$scratch"
  echo "PE32 smoke: $(since "$started") s wall time, $([ "$status" -eq 0 ] && echo passed || echo failed)"
  exit "$status"
}
trap cleanup EXIT
# A command that fails outside a check still says which.
trap 'echo "FAIL PE32 smoke: line $LINENO: $BASH_COMMAND exited with code $?"' ERR
trap 'echo "FAIL PE32 smoke: interrupted"; exit 130' INT TERM

if [ -n "$console" ]; then
  [ $# -eq 1 ] || fail "usage: scripts/smoke-pe32.sh --console PROGRAM"
else
  [ $# -eq 1 ] && [ -n "$checker" ] ||
    fail "usage: SORVANE_PE32_CHECKER=.../sorvane_pe32_check.exe scripts/smoke-pe32.sh PROGRAM"
  [ -f "$checker" ] || fail "the checker $checker is missing (CMake target sorvane_pe32_check)"
fi
[ -f "$program" ] || fail "the program $program is missing"
mkdir -p "$out"
scratch=$(mktemp -d)

# ---- packages -----------------------------------------------------------
missing=()
for package in qemu-user wine32:i386 wine64 fonts-wine xvfb xdotool imagemagick; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] || fail "missing packages ${missing[*]}: scripts/setup.sh --test installs them"
[ -x "$WINE32" ] || fail "$WINE32 (Wine's 32-bit loader, package wine32:i386) is missing"
qemu=$(command -v qemu-i386) || fail "qemu-i386 (package qemu-user) is not on PATH"
ok "packages installed (qemu-user $(dpkg-query -W -f='${Version}' qemu-user), wine32:i386, ...)"

# ---- the prefix ---------------------------------------------------------
# In CTest's PE32 session the fixtures made the prefix and keep a display and
# a warm wineserver; run alone, this script makes and stops its own.
phase=$(now_ms)
if wow64_prefix_ready; then
  ok "prefix $WINEPREFIX reused"
else
  ensure_wow64_prefix >"$scratch/prefix.out" 2>&1 || { cat "$scratch/prefix.out"; fail "completing the prefix $WINEPREFIX"; }
  ok "prefix $WINEPREFIX made with the 32-bit DLLs of wine32 and the x86 common controls 6 in $(since "$phase") s" \
    "($(du -sm "$WINEPREFIX" | cut -f1) MB)"
fi
[ -n "${SORVANE_TEST_SESSION:-}" ] || server_started=1

# ---- a console program ----------------------------------------------------
if [ -n "$console" ]; then
  [ -z "$server_started" ] || "$WINESERVER" -p
  name=$(basename "$program")
  status=0 limit=120
  WINELOADERNOEXEC=1 timeout --kill-after=5 "$limit" "$qemu" "$WINE32" "$program" >"$scratch/out" \
    2>"$scratch/err" </dev/null || status=$?
  tr -d '\r' <"$scratch/out"
  if [ "$status" -ne 0 ]; then
    tail -20 "$scratch/err"
    fail "$name ended with exit code $status$([ "$status" -eq 124 ] && echo ": it did not end within $limit s")"
  fi
  ok "$name ended with exit code 0 under Wine's 32-bit loader"
  exit 0
fi

# ---- display and wineserver ---------------------------------------------
for n in $( [ -n "${SORVANE_TEST_SESSION:-}" ] || seq 150 199); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    export DISPLAY=":$n"
    break
  fi
  # Somebody else took the number between the look and the start.
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
if [ -n "${SORVANE_TEST_SESSION:-}" ]; then
  [ -n "${DISPLAY:-}" ] || fail "no display: the session's display fixture did not run"
else
  [ -n "$xvfb_pid" ] || fail "no free X display in :150-:199"
  "$WINESERVER" -p
fi
phase=$(now_ms)
# Installing wine32 changes which loader /usr/bin/wine is; the x86-64 tests
# call wine64 by its full path and must keep working.
"$WINE" reg query 'HKCU\Control Panel\Desktop' >/dev/null 2>&1 </dev/null ||
  fail "/usr/lib/wine/wine64 no longer works (reg query HKCU\\Control Panel\\Desktop)"
ok "wine64 still works beside wine32 (reg query, $(since "$phase") s, display $DISPLAY)"

# The value as reg.exe prints it (0x95), empty when there is none.
stored_value() {
  { "$WINE" reg query "$1\\$policy" /v NoDriveTypeAutoRun 2>/dev/null </dev/null || true; } | tr -d '\r' |
    awk '$1 == "NoDriveTypeAutoRun" && $2 == "REG_DWORD" {print $3}'
}
same_value() { [ -n "$1" ] && [ $(($1)) -eq $(($2)) ]; }

# The machine's value is what the window shows; the user's is removed, so
# that finding it afterwards shows that Apply wrote it.
"$WINE" reg add "HKLM\\$policy" /v NoDriveTypeAutoRun /t REG_DWORD /d "$stored" /f >/dev/null 2>&1 </dev/null ||
  fail "reg add HKLM NoDriveTypeAutoRun failed"
"$WINE" reg delete "HKCU\\$policy" /v NoDriveTypeAutoRun /f >/dev/null 2>&1 </dev/null || true
machine=$(stored_value HKLM) user=$(stored_value HKCU)
same_value "$machine" "$stored" || fail "HKLM NoDriveTypeAutoRun reads '$machine' after reg add, not $stored"
[ -z "$user" ] || fail "HKCU NoDriveTypeAutoRun still reads '$user' after reg delete"
ok "given HKLM NoDriveTypeAutoRun = $stored, none in HKCU"

# ---- the run ------------------------------------------------------------
# WINELOADERNOEXEC keeps the loader from re-executing itself through the
# preloader, which would leave qemu and fail on this kernel. The loader's
# trace of the DLLs it maps is the one place the comctl32 path can be read.
launched=$(now_ms)
WINEDEBUG=-all,+loaddll WINELOADERNOEXEC=1 "$qemu" "$WINE32" "$program" >"$wine_log" 2>&1 </dev/null &
qemu_pid=$!

# One checker command while the program is watched: a program that dies on
# the way must not leave the checker waiting out its whole bound.
check() {
  local step=$1
  "$WINE" "$checker" "$@" >"$scratch/$step.out" 2>&1 </dev/null &
  checker_pid=$!
  while kill -0 "$checker_pid" 2>/dev/null; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      local status=0
      wait "$qemu_pid" || status=$?
      qemu_pid=
      cat "$scratch/$step.out"
      tail -20 "$wine_log"
      fail "the program ended (exit code $status) $(since "$launched") s after launch, during '$step'"
    fi
    sleep 0.5
  done
  local status=0
  wait "$checker_pid" || status=$?
  checker_pid=
  cat "$scratch/$step.out"
  if [ "$status" -ne 0 ]; then
    tail -20 "$wine_log"
    checker_failed "$scratch/$step.out" "the checker ended with code $status during '$step'"
  fi
}

check show "$stored_bits" $((window_timeout * 1000))
ok "window up, its boxes read $stored_bits, $(since "$launched") s after launch"

# The loader's trace as "thread path" lines. The program's thread is the one
# that mapped the program; Wine's 64-bit explorer, started from it, writes
# to the same log. Every comctl32 the program mapped must be the x86 common
# controls 6 from winsxs: system32's is version 5.
sed -n 's/^\([0-9a-f]*\):trace:loaddll:[a-z_]* Loaded L"\([^"]*\)" at .*/\1 \2/p' "$wine_log" |
  sed 's/\\\\/\\/g' >"$scratch/loaded"
name=$(basename "$program")
loaded=$(awk -v name="${name,,}" '
  { thread = $1; path = tolower(substr($0, length($1) + 2)); sub(/.*\\/, "", path) }
  !program && path == name { program = thread }
  program && thread == program && path == "comctl32.dll" { print substr($0, length($1) + 2) }' "$scratch/loaded")
[ -n "$loaded" ] || fail "the loader's trace names no comctl32.dll mapped by the program ($wine_log)"
while IFS= read -r path; do
  [[ "${path,,}" == *'\winsxs\x86_'"$common_controls"'\comctl32.dll' ]] ||
    fail "the program mapped $path, not the common controls 6 from winsxs"
  ok "the loader mapped $path for the program"
done <<<"$loaded"

# Boxes that answer have been created, but their first paint may still be in
# the program's queue: the checker has the window paint, and waits for it.
check paint "$step_timeout_ms"
rm -f "$shot"
window=$(xdotool search --name '^Sorvane/Autoplay$' 2>/dev/null | head -1 || true)
if [ -n "$window" ]; then
  import -window "$window" "$shot" 2>/dev/null || true
fi
[ -s "$shot" ] || import -window root "$shot" 2>/dev/null || true
[ -s "$shot" ] || fail "no screenshot"
colours=$(convert "$shot" -format '%k' info: 2>/dev/null || echo 0)
[ "$colours" -gt 2 ] || fail "the screenshot $shot is blank ($colours colours)"
ok "screenshot $shot ($(identify -format '%wx%h' "$shot"), $colours colours)"

check apply "$changed_box" "$changed_bits" "$step_timeout_ms"
machine=$(stored_value HKLM) user=$(stored_value HKCU)
same_value "$machine" "$changed" && same_value "$user" "$changed" ||
  fail "after Apply HKLM NoDriveTypeAutoRun reads '$machine' and HKCU '$user', expected $changed in both"
ok "after Apply both HKLM and HKCU NoDriveTypeAutoRun read $machine (reg.exe)"

closing=$(now_ms)
status=0
"$WINE" "$checker" close "$step_timeout_ms" >"$scratch/close.out" 2>&1 </dev/null || status=$?
cat "$scratch/close.out"
[ "$status" -eq 0 ] || checker_failed "$scratch/close.out" "the checker ended with code $status on closing"
# The loader's own exit status is what a caller of the program sees.
for _ in $(seq 1 600); do
  kill -0 "$qemu_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$qemu_pid" 2>/dev/null && fail "the qemu process still runs 60 s after the Windows process ended"
status=0
wait "$qemu_pid" || status=$?
qemu_pid=
[ "$status" -eq 0 ] || fail "the qemu/Wine process exited with code $status"
ok "the qemu/Wine process exited with code 0 $(since "$closing") s after SC_CLOSE"
