#!/usr/bin/env bash
# Endurance: 1,000 Default/Apply cycles in one running Sorvane, each Done box
# answered with OK, then evidence that the program holds no more handles, GDI
# objects, windows or memory than after a warm-up of 50 cycles.
#
# What Wine lets us count from outside, and how:
#   - GetProcessHandleCount and GetGuiResources return 0 for another process
#     (stubs); the driver says "unavailable" and these lines say so.
#   - kernel handles: the system handle table (NtQuerySystemInformation).
#   - GDI objects: the program's GDI handle table, read from its memory.
#   - USER objects: only windows can be counted (EnumWindows and children).
#   - memory: VmRSS of the program's Wine process from /proc.
#
# Prints indented figure lines, then "ok endurance-1000-cycles" or
# "FAIL endurance-1000-cycles: WHY"; CTest runs it as the test
# e2e.endurance-1000-cycles.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"

name=endurance-1000-cycles
warm_up=50
cycles=1000
# Handles: a per-cycle leak (a registry key, two per Apply) would add about a
# thousand; the margin only absorbs an object created once, late.
handle_margin=4
# GDI objects: a per-cycle leak would add about a thousand as well. Wine
# creates some objects once, on first need (the message box's fonts and
# brushes, cached by size), and trial runs saw up to 6 of them arrive after
# the warm-up; 16 absorbs those and still catches a leak of one object every
# 60 cycles.
gdi_margin=16
# Memory: after the warm-up VmRSS moved within a band of about 350 KiB in
# trial runs (Wine's heap grows and trims in steps of about 116 KiB) with no
# trend. 512 KiB lies above that band and is still small enough that a leak
# of half a kilobyte per cycle (say one dialog's memory) over the 950 cycles
# between the two readings would exceed it.
rss_margin_kib=512

trap e2e_finish EXIT
# A failure also says what the program was doing, and how its launcher ended.
finish() {  # ok|FAIL [WHY]
  if [ "$1" = ok ]; then
    echo "ok $name"
  else
    echo "FAIL $name: $2"
    program_report
  fi
  [ "$1" = ok ]
}

if ! e2e_prepare; then
  finish FAIL "$E2E_SETUP_FAILURE"
  exit 1
fi
if ! (given 145 absent) 2>"$E2E_TMP/given.err"; then
  finish FAIL "$(tail -n 1 "$E2E_TMP/given.err")"
  exit 1
fi
start_program

vm_rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$program_pid/status"; }

# "handles=… table_handles=… gdi=… gdi_table=… user=… windows=… working_set_kib=…"
field() {  # LINE NAME
  sed -nE "s/.*(^| )$2=([^ ]+).*/\\2/p" <<<"$1"
}

# A failed step ends the run with what the driver said.
step() {  # WHAT ARGS...: the driver's output on stdout
  local what=$1 status=0
  shift
  driver_run "$@" || status=$?
  [ "$status" -eq 0 ] || { finish FAIL "$what: $(ended "$status" sorvane_driver "$@")" >&2; exit 1; }
}
step "the window at start-up" wait-window + expect-state 1001000 disabled
early=$(step warm-up cycles "$warm_up" + census) || exit 1
early_rss=$(vm_rss)
late=$(step "the long run" cycles $((cycles - warm_up)) + census) || exit 1
late_rss=$(vm_rss)

problems=()
compare() {  # LABEL BEFORE AFTER MARGIN UNIT
  local label=$1 before=$2 after=$3 margin=$4 unit=$5 verdict=held
  if [ $((after - before)) -gt "$margin" ]; then
    verdict="GREW beyond the margin of $margin"
    problems+=("$label grew from $before to $after $unit")
  fi
  printf '  %-34s after %4d cycles: %7d  after %4d: %7d %s (margin %d): %s\n' \
    "$label" "$warm_up" "$before" "$cycles" "$after" "$unit" "$margin" "$verdict"
}

unmeasurable() {  # LABEL FIELD
  if [ "$(field "$early" "$2")" = unavailable ]; then
    echo "  $1: Wine returns 0 for another process; not measurable this way"
  else
    compare "$1" "$(field "$early" "$2")" "$(field "$late" "$2")" "$handle_margin" ""
  fi
}

unmeasurable "GetProcessHandleCount" handles
unmeasurable "GetGuiResources(GR_GDIOBJECTS)" gdi
unmeasurable "GetGuiResources(GR_USEROBJECTS)" user
for measured in "kernel handles (system table)|table_handles|$handle_margin|handles" \
  "GDI objects (process GDI table)|gdi_table|$gdi_margin|objects"; do
  IFS='|' read -r label key margin unit <<<"$measured"
  value_early=$(field "$early" "$key")
  value_late=$(field "$late" "$key")
  if [ "$value_early" = unavailable ] || [ "$value_late" = unavailable ]; then
    problems+=("$label could not be read")
    echo "  $label: could not be read"
  else
    compare "$label" "$value_early" "$value_late" "$margin" "$unit"
  fi
done
compare "windows (USER objects we can see)" "$(field "$early" windows)" "$(field "$late" windows)" 0 windows
compare "VmRSS of the Wine process" "$early_rss" "$late_rss" "$rss_margin_kib" KiB

status=0
driver_run close >/dev/null || status=$?
[ "$status" -eq 0 ] || problems+=("closing: $(ended "$status" sorvane_driver close)")
wait_program
rm -f "$E2E_TMP/program.pid"
[ "$program_status" -eq 0 ] || problems+=("the program's exit status was $program_status")
# Default then Apply, every time: the mask 145 in both keys.
status=0
driver_run expect-stored HKLM 145 HKCU 145 >/dev/null || status=$?
[ "$status" -eq 0 ] || problems+=("$(ended "$status" sorvane_driver expect-stored)")

if [ "${#problems[@]}" -eq 0 ]; then
  finish ok
else
  finish FAIL "$(IFS=';'; echo "${problems[*]}")"
fi
