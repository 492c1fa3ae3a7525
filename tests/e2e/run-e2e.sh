#!/usr/bin/env bash
# End-to-end: the real build/win64/Sorvane.exe under Wine, driven from outside
# by sorvane_driver.exe through what is on screen, over the real HKLM and
# HKCU of the project's Wine prefix. Each scenario sets both policy values up
# through the driver (stored or deleted, so nothing carries over from the
# scenario before), starts the program, drives it, and reads the result back
# through the driver; one reads it back with Wine's reg.exe instead, a reader
# that shares no code with ours. Key permissions a scenario changed are put
# back right after it. The prefix is the tests' own, so no value found there
# needs keeping.
#
#   tests/e2e/run-e2e.sh --list     the scenarios' names
#   tests/e2e/run-e2e.sh [--pe32] [--program FILE] SCENARIO
#                                   runs one: "ok NAME", or its log, "FAIL
#                                   NAME: WHY", what the program was doing,
#                                   and a non-zero exit
# Without --pe32 the scenario drives the x86-64 build/win64/Sorvane.exe, a
# developer's quick form. With --pe32 it drives the shipped 32-bit
# build/win32/Sorvane.exe under Wine's 32-bit loader in qemu-user: the same
# steps, the same set-up and read-back, the same expectations. --program
# names another file of that build (the signed release's Sorvane.exe).
# CTest runs each scenario once, on the PE32, as the test pe32.e2e.NAME in
# the PE32's Wine session; a few also run as e2e.NAME on the x86-64 build:
#   ctest --preset win64 -L e2e   or   ctest --preset win64 -R SCENARIO
#
# Where the 32-bit program meets a different Windows: the policy key. On
# 64-bit Windows a 32-bit process sees HKLM\Software through the registry
# redirector, but Microsoft's table "Registry Keys Affected by WOW64" lists
# HKLM\Software\Microsoft\Windows\CurrentVersion\Policies as shared (one key
# in both views) on every 64-bit Windows, Windows 7 and later included, so the
# PE32 writes where 64-bit components read, with no KEY_WOW64_64KEY. Under Wine
# the same holds for another reason: wineserver itself shares only
# Software\Classes, but wineboot (wine.inf, section Wow64) makes the 32-bit
# view's Software\Wow6432Node\...\CurrentVersion\Policies a registry link to
# the 64-bit key. The driver is x86-64 and reads the 64-bit view, as 64-bit
# Windows components do; a prefix without that link would show up as a PE32
# scenario failing on the stored value, not as a pass.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "${1:-}" = --pe32 ]; then
  export E2E_BUILD=pe32
  shift
fi
if [ "${1:-}" = --program ]; then
  export E2E_PROGRAM=${2:?--program FILE}
  shift 2
fi
# shellcheck source=lib.sh
source "$here/lib.sh"

# The buttons, boxes and message texts are named as the driver's tables name
# them (apply, box:3, applied, cant-write ...): the captions and texts
# themselves are written in the driver alone.

# ---- scenarios: the main flows ----

startup_shows_stored_value() {
  given 145 0x04
  start_program
  # Start-up reads the machine value only, and neither start nor close writes.
  drive wait-window + expect-state 1001000 disabled + expect-no-box + close \
    + expect-stored HKLM 145 HKCU 0x04
  expect_exit_code 0
}

startup_without_value() {
  given absent absent
  start_program
  drive wait-window + expect-state 0000000 disabled + expect-no-box + close \
    + expect-stored HKLM absent HKCU absent
  expect_exit_code 0
}

# Opening asks to create the key: it exists afterwards, still without a value.
startup_creates_missing_key() {
  drive_step "no machine key, no user value" delete-key HKLM + store HKCU absent
  start_program
  drive wait-window + expect-state 0000000 disabled + close + expect-stored HKLM absent
  expect_exit_code 0
  key_exists HKLM || fail "the machine key was not created"
}

apply_writes_both_keys() {
  given 145 0x04
  start_program
  drive wait-window + click-box 2 + expect-state 1101000 enabled \
    + post-click apply + expect-box applied no-icon + expect-state 1101000 disabled \
    + close
  expect_exit_code 0
  expect_stored_by_reg_exe HKLM 0x95
  expect_stored_by_reg_exe HKCU 0x95
}

# Nothing checked saves a REG_DWORD 0; the value is never deleted.
apply_all_off_stores_zero() {
  given 0x10 absent
  start_program
  drive wait-window + expect-state 0001000 disabled + click-box 4 + expect-state 0000000 enabled \
    + post-click apply + expect-box applied no-icon + close \
    + expect-stored HKLM 0 HKCU 0
  expect_exit_code 0
}

default_shows_145_without_writing() {  # STORED SHOWN
  given "$1" absent
  start_program
  drive wait-window + expect-state "$2" disabled + click default + expect-state 1001000 enabled \
    + expect-no-box + close \
    + expect-stored HKLM "$1" HKCU absent
  expect_exit_code 0
}

box7_checks_the_others_and_unchecking_it_leaves_them() {
  given 0 absent
  start_program
  drive wait-window + click-box 7 + expect-state 1111111 enabled \
    + click-box 7 + expect-state 1111110 enabled \
    + post-click apply + expect-box applied no-icon + close \
    + expect-stored HKLM 0xFD HKCU 0xFD
  expect_exit_code 0
}

# Each of boxes 1-6 in turn, in one running program: unchecking it also
# unchecks box 7 and nothing else; box 7 then checks all again.
unchecking_any_box_unchecks_box7() {
  given 0xFF absent
  start_program
  local steps=(wait-window + expect-state 1111111 disabled) i shown
  for i in 1 2 3 4 5 6; do
    shown=1111110
    shown=${shown:0:i-1}0${shown:i}
    steps+=(+ click-box "$i" + expect-state "$shown" enabled)
    [ "$i" -eq 6 ] || steps+=(+ click-box 7 + expect-state 1111111 enabled)
  done
  # Box 3 alone off, as an administrator would leave it: 0x81+4+16+32+64.
  steps+=(+ click-box 6 + click-box 3 + expect-state 1101110 enabled
    + post-click apply + expect-box applied no-icon + close)
  drive "${steps[@]}" + expect-stored HKLM 0xF5 HKCU 0xF5
  expect_exit_code 0
}

checking_boxes_1_to_6_leaves_box7_unchecked() {
  given absent absent
  start_program
  local steps=(wait-window) i shown=0000000
  for i in 1 2 3 4 5 6; do
    shown=${shown:0:i-1}1${shown:i}
    steps+=(+ click-box "$i" + expect-state "$shown" enabled)
  done
  steps+=(+ post-click apply + expect-box applied no-icon + close)
  drive "${steps[@]}" + expect-stored HKLM 0xFD HKCU 0xFD
  expect_exit_code 0
}

# With a change pending, both ways out end the program at once, exit code 0,
# and write nothing.
closing_discards_pending_changes() {  # close-button|close-box
  given 145 absent
  start_program
  local way_out=(close)
  [ "$1" = close-box ] || way_out=(click close + wait-exit)
  drive wait-window + click-box 5 + expect-state 1001100 enabled + "${way_out[@]}" \
    + expect-stored HKLM 145 HKCU absent
  expect_exit_code 0
}

# Tab walks the boxes, Space toggles the focused one, Enter presses only a
# focused button, Escape presses nothing.
keyboard() {
  given absent absent
  start_program
  local steps=(wait-window + key tab + expect-focus box:1 + key space
    + expect-state 1000000 enabled + key enter + key escape + expect-no-box
    + expect-state 1000000 enabled) i
  for i in 2 3 4 5 6 7; do steps+=(+ key tab + expect-focus "box:$i"); done
  steps+=(+ key tab + expect-focus apply + key enter + expect-box applied no-icon
    + expect-state 1000000 disabled + close)
  drive "${steps[@]}" + expect-stored HKLM 0x81 HKCU 0x81
  expect_exit_code 0
}

# ---- scenarios: stored values that decode unusually ----

# Shows STORED, then makes Apply available without changing what is shown
# (a box toggled twice) and checks what Apply saves.
decodes() {  # STORED SHOWN SAVED
  given "$1" absent
  start_program
  local nudge=2
  [ "${2:6:1}" = 1 ] && nudge=7  # with box 7 on, toggling another box would clear it
  drive wait-window + expect-state "$2" disabled \
    + click-box "$nudge" + click-box "$nudge" + expect-state "$2" enabled \
    + post-click apply + expect-box applied no-icon + close \
    + expect-stored HKLM "$3" HKCU "$3"
  expect_exit_code 0
}

# ---- scenarios: bad stored data ----

utf16_hex() {  # ASCII TEXT: its UTF-16 code units, little-endian, no terminator
  local i unit out=
  for ((i = 0; i < ${#1}; i++)); do
    printf -v unit '%02x00' "'${1:i:1}"
    out+=$unit
  done
  echo "$out"
}

# The stored bytes of each case: a string with its terminating null, a
# list of strings with one more (an empty list is the null alone), or bytes.
data_hex() {  # sz|multi|hex DATA
  case "$1" in
    sz) echo "$(utf16_hex "$2")0000" ;;
    multi) echo "$(utf16_hex "$2")0000${2:+0000}" ;;
    hex) echo "$2" ;;
  esac
}

# The error box comes before the window, which then opens all unchecked with
# Apply enabled; Apply replaces the bad data with a REG_DWORD. The first step
# checks that the value is the type and size this case is about.
bad_data() {  # sz|multi|hex TYPE DATA SIZE TEXT
  local type=$2 size=$4 text=$5
  drive_step "storing a $type of $size bytes" store HKCU 0x04 + set-raw HKLM "$type" "$(data_hex "$1" "$3")"
  start_program
  drive expect-value HKLM "$type" "$size" + expect-box "$text" error-icon + wait-window \
    + expect-state 0000000 enabled + post-click apply + expect-box applied no-icon \
    + expect-state 0000000 disabled + close \
    + expect-stored HKLM 0 HKCU 0
  expect_exit_code 0
}

# ---- scenarios: refused access ----

machine_key_refused_at_start_up() {
  given 145 absent
  deny HKLM
  start_program
  drive expect-box cant-write no-icon + wait-window + expect-state 0000000 disabled \
    + click-box 2 + post-click apply + expect-box cant-write no-icon \
    + expect-state 0100000 enabled + expect-no-box + close \
    + expect-stored HKLM 145 HKCU absent
  expect_exit_code 0
}

# Refused while the window is open: nothing is written and Apply stays
# enabled; once access is back, the same Apply succeeds.
machine_key_refused_on_apply() {
  given 145 absent
  start_program
  drive wait-window + expect-state 1001000 disabled
  deny HKLM
  drive click-box 2 + post-click apply + expect-box cant-write no-icon \
    + expect-state 1101000 enabled + expect-no-box + expect-stored HKLM 145 HKCU absent
  permit HKLM
  drive post-click apply + expect-box applied no-icon + expect-state 1101000 disabled + close \
    + expect-stored HKLM 0x95 HKCU 0x95
  expect_exit_code 0
}

# The user key is never read, so refusing it changes nothing at start-up; on
# Apply the machine value is written first, then the user key is refused.
user_key_refused() {
  given 145 0x04
  deny HKCU
  start_program
  drive wait-window + expect-no-box + expect-state 1001000 disabled \
    + click-box 2 + post-click apply + expect-box cant-write no-icon \
    + expect-state 1101000 enabled + expect-no-box + close \
    + expect-stored HKLM 0x95 HKCU 0x04
  expect_exit_code 0
}

# ---- scenarios: another program changes the value while the window is open ----

# The window does not read again: Apply writes what the boxes show.
changed_while_open() {  # set|delete-value|delete-key
  given 145 145
  start_program
  drive wait-window + expect-state 1001000 disabled
  case "$1" in
    set) drive store HKLM 0x04 + store HKCU 0x20 ;;
    delete-value) drive store HKLM absent + store HKCU absent ;;
    delete-key) drive delete-key HKLM + delete-key HKCU ;;
  esac
  drive expect-state 1001000 disabled + click-box 3 + expect-state 1011000 enabled \
    + post-click apply + expect-box applied no-icon + close \
    + expect-stored HKLM 0x99 HKCU 0x99
  expect_exit_code 0
}

# ---- scenarios: what the manifest brings ----

# The common controls 6 that the manifest asks for reach the program: the
# loader maps comctl32 from the side-by-side store of the program's own
# architecture (winsxs), never system32's version 5, and the check boxes are
# made from its classes. The window belongs to a process of the build's own
# bitness. The loader's trace, in the launcher's stderr, is the one place
# the comctl32 path can be read.
common_controls_6() {
  given 0x95 absent
  local bits=64 arch=amd64
  [ "$E2E_BUILD" = x86-64 ] || bits=32 arch=x86
  SORVANE_LAUNCH_ENV=("WINEDEBUG=-all,err+all,+loaddll")
  start_program
  SORVANE_LAUNCH_ENV=()
  drive wait-window + expect-bits "$bits" + expect-state 1101000 disabled + expect-common-controls-6 + close
  expect_exit_code 0
  local loaded path
  loaded=$(program_loaded comctl32.dll)
  [ -n "$loaded" ] || fail "the loader's trace names no comctl32.dll mapped by the program"
  while IFS= read -r path; do
    [[ "${path,,}" == *'\winsxs\'"${arch}"'_microsoft.windows.common-controls_6595b64144ccf1df_6.'*'\comctl32.dll' ]] ||
      fail "the program mapped $path, not the common controls 6 from winsxs"
  done <<<"$loaded"
}

# Every path of a DLL named NAME that the program's own thread mapped, from
# the loader's trace ("thread:trace:loaddll:... Loaded L"path" at ..."), with
# the doubled backslashes of a C string made single. The program's thread
# is the one that mapped the program.
program_loaded() {  # NAME
  sed -n 's/^\([0-9a-f]*\):trace:loaddll:[a-z_]* Loaded L"\([^"]*\)" at .*/\1 \2/p' "$E2E_TMP/program.stderr" |
    sed 's/\\\\/\\/g' |
    awk -v image="${E2E_IMAGE,,}" -v name="${1,,}" '
      { thread = $1; path = tolower(substr($0, length($1) + 2)); sub(/.*\\/, "", path) }
      !program && path == image { program = thread }
      program && thread == program && path == name { print substr($0, length($1) + 2) }'
}

# ---- the runner ----

# Every scenario is a CTest test of its own (tests/e2e/CMakeLists.txt takes
# the names from --list); CTest's fixtures prepare the prefix, the display
# and the wineserver. The tables below only register names and arguments.
names=()
declare -A commands=()
# Every scenario's run reads all the tables, so they are built without a
# fork: a command substitution costs about 10 ms here, 67 of them most of a
# second.
scenario() {  # NAME FUNCTION [ARGS...]
  local name=$1 quoted
  shift
  names+=("$name")
  printf -v quoted '%q ' "$@"
  commands[$name]=$quoted
}

reason() {  # LOG: its last line that says something
  local line
  line=$(tr -d '\r' <"$1" | grep -v '^[[:space:]]*$' | tail -n 1 || true)
  echo "${line:-the scenario failed without a word (a step that ends it prints why: this is a fault in run-e2e.sh)}"
}

# The scenario runs in a bash process of its own with errexit: the first
# failing step ends it. A step that fails says why itself (fail, the driver);
# for any other command the ERR trap names it and how it ended. Whatever ended
# it, that process then reports what the program was doing (only the shell
# that started the program can tell its exit code).
# The scenario is bounded below CTest's timeout (E2E_BOUND seconds): past it,
# it is told so (SIGUSR1), says so and reports, where CTest would kill it
# without a word. timeout --foreground signals that process alone, never the
# program: Wine itself uses SIGUSR1 in its processes.
# Its program and key permissions are cleaned up here, whatever state it
# ended in; values are set afresh by the next one.
export E2E_BOUND=${E2E_BOUND:-90}
run_bounded() {  # NAME: in the scenario's own process
  set -eE
  trap 'echo "the step \`$BASH_COMMAND\` ended with $(status_text $?)" >&2' ERR
  trap 'scenario_ended $?' EXIT
  trap 'overran' USR1
  eval "${commands[$1]}"
}

scenario_ended() {  # STATUS
  set +e
  trap - ERR
  [ "$1" -eq 0 ] || program_report >"$E2E_TMP/report.txt" 2>&1
}

overran() {
  echo "the scenario did not end within $E2E_BOUND s (E2E_BOUND) and was stopped there" >&2
  [ -z "$driver_pid" ] || kill "$driver_pid" 2>/dev/null || true
  exit 124
}

run_scenario() {  # NAME
  local log=$E2E_TMP/scenario.log report=$E2E_TMP/report.txt status=0
  E2E_SCENARIO_TMP=$E2E_TMP timeout --foreground --signal=USR1 --kill-after=15 "$E2E_BOUND" \
    "$BASH" "$here/run-e2e.sh" --bounded "$1" >"$log" 2>&1 || status=$?
  end_program
  restore_dacls
  if [ "$status" -eq 0 ]; then
    echo "ok $1"
    return 0
  fi
  cat "$log"
  echo "FAIL $1: $(reason "$log")"
  if [ -s "$report" ]; then
    sed 's/^/  /' "$report"
  else
    echo "  the scenario's process was killed ($(status_text "$status")) before it could say what the program was doing"
  fi
  return "$status"
}

scenario startup-shows-stored-value startup_shows_stored_value
scenario startup-without-value startup_without_value
scenario startup-creates-missing-key startup_creates_missing_key
scenario apply-writes-machine-and-user-key apply_writes_both_keys
scenario apply-all-off-stores-dword-0 apply_all_off_stores_zero
scenario default-after-0xFF default_shows_145_without_writing 0xFF 1111111
scenario default-after-145 default_shows_145_without_writing 145 1001000
scenario box7-checks-all-unchecking-it-leaves-them box7_checks_the_others_and_unchecking_it_leaves_them
scenario unchecking-any-box-unchecks-box7 unchecking_any_box_unchecks_box7
scenario checking-boxes-1-to-6-leaves-box7 checking_boxes_1_to_6_leaves_box7_unchecked
scenario close-button-without-question closing_discards_pending_changes close-button
scenario close-box-without-question closing_discards_pending_changes close-box
scenario keyboard keyboard
scenario common-controls-6 common_controls_6

# stored  shown    saved by the next Apply
# The tables come in on descriptor 3, so that nothing a scenario runs can eat them.
while read -r stored shown saved <&3; do
  scenario "decodes-$stored" decodes "$stored" "$shown" "$saved"
done 3<<'EOF'
0x01       1000000 0x81
0x80       1000000 0x81
0x02       0000000 0x00
0x7F       1111110 0xFD
0xFD       1111110 0xFD
0xFF       1111111 0xFF
0x100      0000000 0x00
0x1FF      1111111 0xFF
0x10000    0000000 0x00
0xFFFFFFFF 1111111 0xFF
EOF

# At most four bytes of another type: the wrong type. More than four bytes, or
# a REG_DWORD that is not four bytes long: the data cannot be read.
# REG_BINARY of 0 to 16 bytes: 00 01 02 ...
binary_rows='' bytes=''
for n in {0..16}; do
  text=failed-get
  [ "$n" -gt 4 ] || text=invalid-type
  binary_rows+="hex|REG_BINARY|$bytes|$n|$text"$'\n'
  printf -v byte '%02x' "$n"
  bytes+=$byte
done
while IFS='|' read -r how type data size text <&3; do
  [ -n "$how" ] || continue  # the end of the binary rows
  scenario "bad-data-$type-${size}-bytes" bad_data "$how" "$type" "$data" "$size" "$text"
done 3<<EOF
sz|REG_SZ||2|invalid-type
sz|REG_SZ|a|4|invalid-type
sz|REG_SZ|ab|6|failed-get
sz|REG_SZ|0123456789|22|failed-get
sz|REG_EXPAND_SZ||2|invalid-type
sz|REG_EXPAND_SZ|a|4|invalid-type
sz|REG_EXPAND_SZ|%SystemRoot%|26|failed-get
multi|REG_MULTI_SZ||2|invalid-type
hex|REG_MULTI_SZ|00000000|4|invalid-type
multi|REG_MULTI_SZ|a|6|failed-get
$binary_rows
hex|REG_QWORD|0500000000000000|8|failed-get
hex|REG_NONE||0|invalid-type
sz|REG_NONE||2|invalid-type
hex|REG_NONE|91000000|4|invalid-type
sz|REG_NONE|ab|6|failed-get
hex|REG_DWORD_BIG_ENDIAN|00000091|4|invalid-type
hex|REG_DWORD||0|failed-get
hex|REG_DWORD|91|1|failed-get
hex|REG_DWORD|9100|2|failed-get
hex|REG_DWORD|910000|3|failed-get
hex|REG_DWORD|9100000000000000|8|failed-get
EOF

scenario machine-key-refused-at-start-up machine_key_refused_at_start_up
scenario machine-key-refused-on-apply machine_key_refused_on_apply
scenario user-key-refused user_key_refused

scenario changed-while-open-set changed_while_open set
scenario changed-while-open-value-deleted changed_while_open delete-value
scenario changed-while-open-key-deleted changed_while_open delete-key

case "${1:-}" in
  --list) printf '%s\n' "${names[@]}" ;;
  --bounded)
    E2E_TMP=${E2E_SCENARIO_TMP:?--bounded runs inside run-e2e.sh SCENARIO}
    run_bounded "$2"
    ;;
  "")
    echo "usage: $0 --list | SCENARIO   (or: ctest --preset win64 -R SCENARIO)" >&2
    exit 2
    ;;
  *)
    [ -n "${commands[$1]+set}" ] || { echo "no scenario named '$1'" >&2; exit 2; }
    trap e2e_finish EXIT
    e2e_prepare || { echo "FAIL $1: $E2E_SETUP_FAILURE"; exit 1; }
    run_scenario "$1"
    ;;
esac
