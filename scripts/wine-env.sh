# shellcheck shell=bash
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
# SORVANE_WINE may put another launcher of Windows programs in its place:
# under Wine 10, which starts programs unelevated as Windows does, the kit's
# test runs them from an elevated prompt (tests/wine10/elevated.sh).
WINE=${SORVANE_WINE:-/usr/lib/wine/wine64}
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

# The pixels per inch of the prefix as made: the tests that change it (the
# screenshots) put this value back, and the others rely on it.
SORVANE_PREFIX_DPI=96

# Every step must succeed, or the prefix is not marked ready: a prefix
# without its fonts or settings would fail later tests for reasons far from
# here. Its callers run it where errexit does not apply (after ||, inside
# `if`), so each step is checked by hand and says which one failed.
create_wine_prefix() {
  echo "== creating the Wine prefix in $WINEPREFIX"
  prefix_step "emptying the folder" rm -rf "$WINEPREFIX" || return 1
  prefix_step "making the folder" mkdir -p "$WINEPREFIX" || return 1
  prefix_step "wineboot -i" "$WINE" wineboot -i || return 1
  prefix_step "installing Wine's fonts (Tahoma)" cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" ||
    return 1
  prefix_step "reg add Managed=N (Wine draws the captions)" \
    "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f || return 1
  prefix_step "reg add LogPixels=$SORVANE_PREFIX_DPI" \
    "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$SORVANE_PREFIX_DPI" /f || return 1
  # Ending the wineserver writes the registry to its files; -w returns once
  # it has ended. -k fails only when no wineserver was running.
  "$WINESERVER" -k 2>/dev/null || true
  prefix_step "waiting for the wineserver to end" "$WINESERVER" -w || return 1
  touch "$WINEPREFIX/.sorvane-ready"
}

# A step of the prefix's creation; what it printed stays out of the caller's
# output unless it failed.
prefix_step() {  # WHAT COMMAND...
  local what=$1 out status=0
  shift
  out=$(mktemp) || return 1
  "$@" >"$out" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    echo "creating the Wine prefix: $what failed (exit status $status):" >&2
    tr -d '\r' <"$out" | tail -n 5 >&2
  fi
  rm -f "$out"
  return "$status"
}

# The 32-bit half of a prefix, for the shipped PE32 under Wine's 32-bit
# loader started by name (start_under_test). Where the kernel refuses
# 32-bit programs and no binfmt_misc entry sends them to qemu, wineboot
# cannot start that loader, so the 32-bit DLLs never reach syswow64 by
# themselves, nor the x86 side-by-side assemblies into winsxs; the same
# copy does no harm where wineboot could. The common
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
  mkdir -p "$winsxs/x86_$cc" || return 1
  cp -f /usr/lib/i386-linux-gnu/wine/i386-windows/comctl32.dll "$winsxs/x86_$cc/" || return 1
  sed 's/processorArchitecture="amd64"/processorArchitecture="x86"/' \
    "$winsxs/manifests/amd64_$cc.manifest" >"$winsxs/manifests/x86_$cc.manifest" || return 1
  if ! grep -q 'processorArchitecture="x86"' "$winsxs/manifests/x86_$cc.manifest"; then
    echo "the x86 manifest of the common controls names no x86 architecture" >&2
    return 1
  fi
  wow64_layout >"$WINEPREFIX/.sorvane-pe32-ready"
}

SORVANE_XVFB_PID=
# A virtual display unless the caller already has one (or insists on one).
# Xvfb picks a free display number itself and writes it to the descriptor
# given with -displayfd "when ready to connect" (the X server's own usage
# text, os/utils.c in xserver; Xserver(1)): nothing is guessed, so two
# sessions starting at once cannot take the same number. The old way, a
# look for a free number and a start on it, put two sessions started at once
# on one server in 42 of 50 tries here: the second's Xvfb died on the lock,
# and when the first stopped its server the second's display went with it.
# The number comes through a pipe, which the read blocks on until Xvfb has
# written it or has ended.
ensure_display() {
  if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != virtual ]; then return 0; fi
  local log number='' fd
  log=$(mktemp) || return 1
  exec {fd}< <(exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>&1 >"$log" 2>&1 </dev/null)
  SORVANE_XVFB_PID=$!
  read -r -t 60 number <&"$fd" || true
  exec {fd}<&-
  if [ -z "$number" ]; then
    echo "Xvfb reported no display number (pid $SORVANE_XVFB_PID); it said:" >&2
    tail -n 5 "$log" >&2
    kill "$SORVANE_XVFB_PID" 2>/dev/null || true
    rm -f "$log"
    SORVANE_XVFB_PID=
    return 1
  fi
  rm -f "$log"
  export DISPLAY=":$number"
}

# ---- the 32-bit side ----
# How this machine runs a 32-bit x86 Linux program such as Wine's 32-bit
# loader, asked at run time: some kernels run one themselves
# (CONFIG_IA32_EMULATION, not turned off at boot), others refuse it
# ("Exec format error") and it runs only under qemu-user. A binfmt_misc
# entry that hands i386 programs to qemu comes before the kernel's own ELF
# loader, so with one in place, qemu is what runs them whatever the kernel
# can do. Prints "kernel", or "qemu" and, in brackets, how.
WINE32=/usr/lib/wine/wine
wine32_way() {
  local fs=/proc/sys/fs/binfmt_misc entry
  if [ "$(cat "$fs/status" 2>/dev/null)" = enabled ]; then
    for entry in "$fs"/*; do
      case "${entry##*/}" in register | status) continue ;; esac
      # An i386 ELF magic (machine 3) handed to a qemu of any name: Debian's
      # qemu-user registers /usr/libexec/qemu-binfmt/i386-binfmt-P.
      if grep -qx enabled "$entry" 2>/dev/null && grep -q '^interpreter .*qemu' "$entry" &&
        grep -q '^magic 7f454c4601.*0300$' "$entry"; then
        echo "qemu (binfmt_misc entry ${entry##*/})"
        return 0
      fi
    done
  fi
  if "$WINE32" --version >/dev/null 2>&1; then
    echo kernel
  else
    echo "qemu (the kernel refuses 32-bit programs)"
  fi
}

# ---- starting a program under test ----
# The one way every test and script starts a program under test (Sorvane,
# the test programs, the benchmark's yardsticks): the x86-64 build under
# Wine's 64-bit loader, the PE32 under Wine's 32-bit loader, which the
# kernel runs where it can (wine32_way) and qemu-user elsewhere. It runs in
# the background, its output in files, never in a pipe: Wine's helper
# processes would hold a caller's pipe open long after the program.
# SORVANE_PROGRAM_PID is the launcher's pid, which is the Windows process's
# (for the PE32 under qemu, the qemu process's); only the calling shell can
# wait for it, and its exit status is the low byte of the Windows exit code, or what the launcher itself said
# when it could not start the program. The program's Wine errors (err:)
# land in STDERR-FILE; SORVANE_LAUNCH_ENV adds VAR=VALUE words (more debug
# channels, DLL overrides), SORVANE_LAUNCH_DIR sets the working folder, and
# SORVANE_LAUNCH_BOUND (seconds) ends a program that runs longer (exit
# status 124, or 137 when it had to be killed).
# Under qemu, WINELOADERNOEXEC keeps the 32-bit loader from re-executing
# itself through the preloader, which would leave qemu and fail on a kernel
# that refuses 32-bit programs. The way is asked once per shell.
SORVANE_WINE32_WAY=
SORVANE_PROGRAM_PID=
SORVANE_LAUNCH_ENV=()
SORVANE_LAUNCH_DIR=
SORVANE_LAUNCH_BOUND=
# shellcheck disable=SC2034  # SORVANE_PROGRAM_PID is the result, read by the callers
start_under_test() {  # x86-64|pe32 STDOUT-FILE STDERR-FILE PROGRAM [ARGS...]
  local build=$1 out=$2 err=$3 launcher=()
  shift 3
  [ -z "$SORVANE_LAUNCH_BOUND" ] || launcher=(timeout --kill-after=5 "$SORVANE_LAUNCH_BOUND")
  case "$build" in
    x86-64) launcher+=("$WINE") ;;
    pe32)
      [ -n "$SORVANE_WINE32_WAY" ] || SORVANE_WINE32_WAY=$(wine32_way)
      if [ "$SORVANE_WINE32_WAY" = kernel ]; then
        launcher+=("$WINE32")
      else
        launcher+=(env WINELOADERNOEXEC=1 qemu-i386 "$WINE32")
      fi
      ;;
    *)
      echo "start_under_test: the build is x86-64 or pe32, not '$build'" >&2
      return 2
      ;;
  esac
  (
    [ -z "$SORVANE_LAUNCH_DIR" ] || cd "$SORVANE_LAUNCH_DIR" || exit 126
    exec env WINEDEBUG=-all,err+all "${SORVANE_LAUNCH_ENV[@]}" "${launcher[@]}" "$@" >"$out" 2>"$err" </dev/null
  ) &
  SORVANE_PROGRAM_PID=$!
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
  # A value every prefix has, a fresh one too.
  "$WINE" reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v SystemRoot >"$out" 2>&1 </dev/null || status=$?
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
  SORVANE_IDLE_PID='' SORVANE_XVFB_PID=''
  return 0
}
