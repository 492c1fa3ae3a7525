# Sourced by the project's scripts: a private Wine prefix inside the build
# tree, a virtual display when there is none, and a warm wineserver.
# Wine's 64-bit loader is called by its full path: Debian puts no wine64 on
# PATH, and /usr/bin/wine may pick the 32-bit loader.
#
# The tests run in a session folder of their own (SORVANE_TEST_SESSION, set
# by CTest): its prefix, and the virtual display its fixture started. They
# never share a prefix, and so a wineserver, with a program someone opened
# with the run command, which uses build/wineprefix.

SORVANE_ROOT=${SORVANE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
if [ -n "${SORVANE_TEST_SESSION:-}" ]; then
  export WINEPREFIX=$SORVANE_TEST_SESSION/prefix
  if [ -f "$SORVANE_TEST_SESSION/display" ]; then
    DISPLAY=$(cat "$SORVANE_TEST_SESSION/display")
    export DISPLAY
  fi
else
  export WINEPREFIX=${SORVANE_WINEPREFIX:-$SORVANE_ROOT/build/wineprefix}
fi
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

wine_prefix_ready() { [ -f "$WINEPREFIX/.sorvane-ready" ]; }

# Creates the prefix once: Tahoma installed, no window manager needed (Wine
# draws the captions itself), 96 pixels per inch. Two callers at once (CTest's
# test discovery and the prefix fixture) wait for each other.
ensure_wine_prefix() {
  wine_prefix_ready && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    wine_prefix_ready || create_wine_prefix
  ) 9>"$WINEPREFIX.lock"
}

create_wine_prefix() {
  echo "== creating the Wine prefix in $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$WINE" wineboot -i >/dev/null 2>&1 || true
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
  "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
  "$WINESERVER" -k || true
  "$WINESERVER" -w || true
  touch "$WINEPREFIX/.sorvane-ready"
}

# The 32-bit half of a prefix, for the shipped PE32 under Wine's 32-bit
# loader in qemu. wineboot cannot start the 32-bit half here (its loader
# cannot run on this kernel), so the 32-bit DLLs never reach syswow64 by
# themselves, nor the x86 side-by-side assemblies into winsxs. The common
# controls 6 are the one assembly the program asks for: the 32-bit comctl32
# (one DLL for versions 5 and 6 in Wine) beside the x86 twin of the amd64
# manifest that wineboot did write. The marker names what was put in, so a
# prefix completed from another wine32 is completed again.
SORVANE_X86_COMMON_CONTROLS=microsoft.windows.common-controls_6595b64144ccf1df_6.0.2600.2982_none_deadbeef
wow64_layout() {
  echo "wine32 $(dpkg-query -W -f='${Version}' wine32:i386 2>/dev/null), x86 $SORVANE_X86_COMMON_CONTROLS"
}
wow64_prefix_ready() {
  wine_prefix_ready && [ "$(cat "$WINEPREFIX/.sorvane-pe32-ready" 2>/dev/null)" = "$(wow64_layout)" ]
}
ensure_wow64_prefix() {
  wow64_prefix_ready && return 0
  ensure_wine_prefix || return 1
  (
    flock 9
    wow64_prefix_ready || complete_wow64_prefix
  ) 9>"$WINEPREFIX.lock"
}
complete_wow64_prefix() {
  local winsxs=$WINEPREFIX/drive_c/windows/winsxs cc=$SORVANE_X86_COMMON_CONTROLS
  echo "== adding the 32-bit DLLs and the x86 common controls 6 to $WINEPREFIX"
  rm -f "$WINEPREFIX/.sorvane-pe32-ready"
  cp -rf /usr/lib/i386-linux-gnu/wine/i386-windows/. "$WINEPREFIX/drive_c/windows/syswow64/" || return 1
  if [ ! -f "$winsxs/manifests/amd64_$cc.manifest" ]; then
    echo "wineboot wrote no $winsxs/manifests/amd64_$cc.manifest to take the x86 one from" >&2
    return 1
  fi
  mkdir -p "$winsxs/x86_$cc"
  cp -f /usr/lib/i386-linux-gnu/wine/i386-windows/comctl32.dll "$winsxs/x86_$cc/" || return 1
  sed 's/processorArchitecture="amd64"/processorArchitecture="x86"/' \
    "$winsxs/manifests/amd64_$cc.manifest" >"$winsxs/manifests/x86_$cc.manifest"
  if ! grep -q 'processorArchitecture="x86"' "$winsxs/manifests/x86_$cc.manifest"; then
    echo "the x86 manifest of the common controls names no x86 architecture" >&2
    return 1
  fi
  wow64_layout >"$WINEPREFIX/.sorvane-pe32-ready"
}

SORVANE_XVFB_PID=
# A virtual display unless the caller already has one (or insists on one).
ensure_display() {
  if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != virtual ]; then return 0; fi
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    SORVANE_XVFB_PID=$!
    export DISPLAY=":$n"
    local i
    for i in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && return 0
      sleep 0.1
    done
    echo "Xvfb did not start on :$n" >&2
    return 1
  done
  echo "no free X display number" >&2
  return 1
}

# Without a running wineserver and an idle Windows process, every test pays
# for Wine's start-up; with them a test costs a fraction of a second.
SORVANE_IDLE_PID=
# Both are detached from the caller's output and session: a CTest fixture
# starts them and returns, and CTest would wait on a pipe they held.
start_warm_wine() {
  setsid "$WINESERVER" -p >/dev/null 2>&1 </dev/null
  setsid "$WINE" cmd /c "ping -n 100000 127.0.0.1 >nul" >/dev/null 2>&1 </dev/null &
  SORVANE_IDLE_PID=$!
  # Returns once Wine's own processes are up, so none of them is started by
  # (and keeps open the output pipe of) a test. What it printed is shown
  # only when it failed, and never through the caller's pipe while it runs.
  local out status=0
  out=$(mktemp)
  "$WINE" reg query 'HKCU\Control Panel\Desktop' /v LogPixels >"$out" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    echo "Wine did not start in $WINEPREFIX: reg.exe ended with exit status $status:" >&2
    tr -d '\r' <"$out" >&2
  fi
  rm -f "$out"
  return "$status"
}

stop_wine_and_display() {
  [ -z "$SORVANE_IDLE_PID" ] || kill "$SORVANE_IDLE_PID" 2>/dev/null || true
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  [ -z "$SORVANE_XVFB_PID" ] || kill "$SORVANE_XVFB_PID" 2>/dev/null || true
  SORVANE_IDLE_PID= SORVANE_XVFB_PID=
  return 0
}
