#!/usr/bin/env bash
# CTest's fixtures for the tests that run under Wine: the tests' own prefix,
# a virtual display, and a warm wineserver, all kept in the session folder
# SORVANE_TEST_SESSION.
#
#   session.sh prefix          make the prefix, once; later runs reuse it
#   session.sh prefix-wow64    the same, with the 32-bit half the shipped PE32
#                              needs under Wine's 32-bit loader
#   session.sh prefix-fresh    a prefix made anew by `wineboot -i` alone,
#                              nothing of the tests' settings in it: the test
#                              kit's Windows (tests/kit)
#   session.sh display-start   start Xvfb; its number goes to $SESSION/display
#   session.sh display-start-wm
#                              the same, with a window manager on it
#   session.sh display-stop
#   session.sh wine-start      wineserver -p and one idle Windows process
#   session.sh wine-stop       end this prefix's wineserver, and nothing else
#
# Whatever a fixture leaves running is detached from CTest's output pipes,
# which CTest would otherwise wait on until the session ends.
set -euo pipefail
trap 'echo "session.sh ${1:-}: failed at line $LINENO" >&2' ERR
: "${SORVANE_TEST_SESSION:?run through CTest, which sets the session folder}"
session=$SORVANE_TEST_SESSION
mkdir -p "$session"
# shellcheck source=../scripts/wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine-env.sh"

alive() {  # PID-FILE
  [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}

stop() {  # PID-FILE
  alive "$1" && kill "$(cat "$1")" 2>/dev/null
  rm -f "$1"
}

case "${1:-}" in
  prefix)
    ensure_wine_prefix
    echo "prefix ready: $WINEPREFIX"
    ;;
  prefix-wow64)
    ensure_wow64_prefix
    echo "prefix with its 32-bit half ready: $WINEPREFIX"
    ;;
  prefix-fresh)
    # Where the kernel runs 32-bit programs, or binfmt_misc hands them to
    # qemu (the fixture binfmt), wineboot builds the 32-bit half itself, as a
    # 64-bit Windows has it.
    rm -f "$WINEPREFIX/.sorvane-ready"
    prefix_step "emptying $WINEPREFIX" rm -rf "$WINEPREFIX"
    prefix_step "making the folder" mkdir -p "$WINEPREFIX"
    prefix_step "wineboot -i" "$WINE" wineboot -i
    "$WINESERVER" -k 2>/dev/null || true
    prefix_step "waiting for the wineserver to end" "$WINESERVER" -w
    touch "$WINEPREFIX/.sorvane-ready"
    echo "a fresh prefix made by wineboot -i: $WINEPREFIX"
    ;;
  display-start|display-start-wm)
    if alive "$session/xvfb.pid"; then
      echo "display $(cat "$session/display") already running"
      exit 0
    fi
    rm -f "$session/display"
    unset DISPLAY
    ensure_display virtual
    echo "$SORVANE_XVFB_PID" >"$session/xvfb.pid"
    echo "$DISPLAY" >"$session/display"
    echo "display $DISPLAY started"
    if [ "$1" = display-start-wm ]; then
      # A desktop as Windows always has one: a window manager. Without one,
      # Wine's X11 driver waits about 2 s for every window that hides or
      # closes, for a manager to withdraw it; the tests' own prefixes say
      # Managed=N instead, which the kit's prefix (wineboot -i alone) may
      # not. openbox says when it manages the display through its startup
      # command.
      ready=$session/wm.ready
      rm -f "$ready"
      mkfifo "$ready"
      (exec openbox --sm-disable --startup "sh -c 'echo managing >$(printf %q "$ready")'" \
        >"$session/wm.log" 2>&1 </dev/null) &
      echo $! >"$session/wm.pid"
      read -r -t 60 managing <"$ready" || { echo "openbox did not start:" >&2; cat "$session/wm.log" >&2; exit 1; }
      rm -f "$ready"
      echo "window manager openbox $managing $DISPLAY"
    fi
    ;;
  display-stop)
    stop "$session/wm.pid"
    stop "$session/xvfb.pid"
    rm -f "$session/display"
    ;;
  wine-start)
    wine_prefix_ready || { echo "the prefix $WINEPREFIX is not ready" >&2; exit 1; }
    [ -n "${DISPLAY:-}" ] || { echo "no display: the display fixture did not run" >&2; exit 1; }
    alive "$session/idle.pid" && exit 0
    # Listing the test cases, before any fixture, may have left a wineserver
    # whose desktop came up without a display; no window could open there.
    # The prefix is the tests' own, so whatever runs in it is ours to end.
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    start_warm_wine
    echo "$SORVANE_IDLE_PID" >"$session/idle.pid"
    echo "wineserver warm for $WINEPREFIX"
    ;;
  wine-stop)
    # WINEPREFIX is the tests' own: only their wineserver and clients end.
    # The display is the display fixture's to stop.
    SORVANE_IDLE_PID=$(cat "$session/idle.pid" 2>/dev/null || true)
    stop_wine_and_display
    rm -f "$session/idle.pid"
    ;;
  *)
    echo "usage: $0 prefix|prefix-wow64|prefix-fresh|display-start|display-stop|wine-start|wine-stop" >&2
    exit 2
    ;;
esac
