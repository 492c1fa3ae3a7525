#!/usr/bin/env bash
# One smoke run of the shipped 32-bit build (build/win32/Sorvane.exe): every
# other test runs the x86-64 build, so this is the only look at the binary
# that users get. This kernel cannot execute 32-bit ELF, so Wine's 32-bit
# loader runs under qemu-user: slow (about a minute to the first window),
# good for one run, not for a suite.
#
# It installs what it lacks (i386 Wine, qemu-user-static), keeps a prefix of
# its own in build/wineprefix-pe32 (made once), and judges the window from a
# 64-bit checker under the same wineserver. Its wineserver, display and qemu
# process are ended on every path; the shared prefix is never touched.
#
#   scripts/smoke-pe32.sh          exit 0 when every check held
#
# SORVANE_PE32_TIMEOUT (seconds, default 240) bounds the wait for the window;
# SORVANE_PE32_PROGRAM runs another PE32 in its place (to try the failure paths).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SORVANE_WINEPREFIX=${SORVANE_PE32_WINEPREFIX:-$root/build/wineprefix-pe32}
source "$root/scripts/wine-env.sh"
WINE32=/usr/lib/wine/wine
program=${SORVANE_PE32_PROGRAM:-$root/build/win32/Sorvane.exe}
out=$root/build/smoke
checker_source=$root/tests/smoke/pe32_check.cpp
checker=$out/pe32_check.exe
shot=$out/pe32-window.png
wine_log=$out/pe32-wine.log
window_timeout=${SORVANE_PE32_TIMEOUT:-240}
policy='HKLM\Software\Microsoft\Windows\CurrentVersion\Policies\Explorer'
expected_bits=1101000  # 0x95 as the seven boxes show it
pe32_marker=$WINEPREFIX/.sorvane-pe32-ready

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
trap 'echo "FAIL PE32 smoke: interrupted"; exit 130' INT TERM

mkdir -p "$out"
scratch=$(mktemp -d)
[ -f "$program" ] || fail "$program is missing: cmake --preset win32 && cmake --build --preset win32"

# ---- packages -----------------------------------------------------------
packages=(qemu-user-static wine32:i386 wine64 fonts-wine xvfb xdotool imagemagick g++-mingw-w64-x86-64-posix)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || fail "missing packages (${missing[*]}) and not root to install them"
  phase=$(now_ms)
  echo "== installing: ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >"$scratch/apt.log" 2>&1 || { tail -20 "$scratch/apt.log"; fail "apt-get update failed"; }
  # wine32:i386 pulls i386 libraries whose amd64 twins must be the same
  # version, so apt may upgrade amd64 packages (libc6 and friends) too.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$scratch/apt.log" 2>&1 ||
    { tail -20 "$scratch/apt.log"; fail "apt-get install ${missing[*]} failed"; }
  ok "installed ${missing[*]} in $(since "$phase") s"
else
  ok "packages already installed (qemu-user-static, wine32:i386, ...)"
fi
[ -x "$WINE32" ] || fail "$WINE32 (Wine's 32-bit loader) is missing"
qemu=$(command -v qemu-i386-static) || fail "qemu-i386-static is not on PATH"

# ---- the checker --------------------------------------------------------
if [ ! -f "$checker" ] || [ "$checker_source" -nt "$checker" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -static -municode \
    "$checker_source" -o "$checker" || fail "the checker does not build"
fi

# ---- the prefix ---------------------------------------------------------
# Creating the prefix starts this prefix's wineserver too.
server_started=1
phase=$(now_ms)
wine32_version=$(dpkg-query -W -f='${Version}' wine32:i386)
if wine_prefix_ready && [ "$(cat "$pe32_marker" 2>/dev/null)" = "$wine32_version" ]; then
  ok "prefix $WINEPREFIX reused"
else
  rm -f "$pe32_marker"
  ensure_wine_prefix
  # wineboot cannot start the 32-bit half of the prefix (its loader cannot
  # run here), so the 32-bit DLLs never reach syswow64 by themselves.
  cp -rf /usr/lib/i386-linux-gnu/wine/i386-windows/. "$WINEPREFIX/drive_c/windows/syswow64/"
  echo "$wine32_version" >"$pe32_marker"
  ok "prefix $WINEPREFIX created with the 32-bit DLLs of wine32 $wine32_version in $(since "$phase") s" \
    "($(du -sm "$WINEPREFIX" | cut -f1) MB)"
fi

# ---- display and wineserver ---------------------------------------------
for n in $(seq 150 199); do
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
[ -n "$xvfb_pid" ] || fail "no free X display in :150-:199"

"$WINESERVER" -p
phase=$(now_ms)
# Installing wine32 changes which loader /usr/bin/wine is; the x86-64 tests
# call wine64 by its full path and must keep working.
"$WINE" reg query 'HKCU\Control Panel\Desktop' >/dev/null 2>&1 </dev/null ||
  fail "/usr/lib/wine/wine64 no longer works (reg query HKCU\\Control Panel\\Desktop)"
ok "wine64 still works beside wine32 (reg query, $(since "$phase") s, display $DISPLAY)"

"$WINE" reg add "$policy" /v NoDriveTypeAutoRun /t REG_DWORD /d 0x95 /f >/dev/null 2>&1 </dev/null ||
  fail "reg add NoDriveTypeAutoRun failed"
value=$("$WINE" reg query "$policy" /v NoDriveTypeAutoRun 2>/dev/null </dev/null | tr -d '\r' |
  awk '$1 == "NoDriveTypeAutoRun" {print $3}')
[ "$value" = 0x95 ] || fail "NoDriveTypeAutoRun reads '$value' after reg add, not 0x95"
ok "NoDriveTypeAutoRun = 0x95 in the prefix"

# ---- the run ------------------------------------------------------------
# WINELOADERNOEXEC keeps the loader from re-executing itself through the
# preloader, which would leave qemu and fail on this kernel.
launched=$(now_ms)
WINELOADERNOEXEC=1 "$qemu" "$WINE32" "$program" >"$wine_log" 2>&1 </dev/null &
qemu_pid=$!

"$WINE" "$checker" show "$expected_bits" $((window_timeout * 1000)) >"$scratch/show.out" 2>&1 </dev/null &
checker_pid=$!
# A program that dies on the way must not leave the checker waiting out the
# whole bound.
while kill -0 "$checker_pid" 2>/dev/null; do
  if ! kill -0 "$qemu_pid" 2>/dev/null; then
    status=0
    wait "$qemu_pid" || status=$?
    qemu_pid=
    cat "$scratch/show.out"
    tail -20 "$wine_log"
    fail "the program ended (exit code $status) $(since "$launched") s after launch, before its window was checked"
  fi
  sleep 0.5
done
status=0
wait "$checker_pid" || status=$?
checker_pid=
cat "$scratch/show.out"
if [ "$status" -ne 0 ]; then
  tail -20 "$wine_log"
  checker_failed "$scratch/show.out" "the checker ended with code $status $(since "$launched") s after launch"
fi
ok "window up and its boxes read $expected_bits $(since "$launched") s after launch"

# Boxes that answer have been created, but their first paint may still be in
# the program's queue.
sleep 2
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

closing=$(now_ms)
status=0
"$WINE" "$checker" close 120000 >"$scratch/close.out" 2>&1 </dev/null || status=$?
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
