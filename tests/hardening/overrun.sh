#!/usr/bin/env bash
# The hardening at work: sorvane_overrun.exe, built with Sorvane's flags and
# stack guard, overruns an 8-byte buffer and must be stopped by Windows' fast
# fail, STATUS_STACK_BUFFER_OVERRUN (0xC0000409), of which the Unix exit
# status keeps the low byte, 9. An access violation (5) would mean that the
# overrun went on unchecked. A write that fits runs to its end.
# The failure path is also run as on a Windows without the fast fail (before
# Windows 8, where int 0x29 is an access violation that every handler of the
# process would see): there it must end the process without raising any
# exception. Wine's seh channel tells the two apart, since Wine raises a
# fast fail as an exception that reaches no handler, and logs it.
#   overrun.sh PROGRAM
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$1
# No debugger for the crashes this test makes on purpose.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
run() {  # ARGS...: output in $out, Wine's exception log in $err, exit status in $status
  status=0
  WINEDEBUG=-all,err+seh "$here/../../scripts/wine-run.sh" --session "$SORVANE_TEST_SESSION" "$program" "$@" \
    >"$out" 2>"$err" || status=$?
  sed -i 's/\r$//' "$out"
}

failed=0
check() {  # NAME COMMAND...: the rule holds when the command succeeds
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failed=1; fi
}

# mode count | exit status | output ("" for none: a stopped copy writes nothing)
cases=(
  "stack 8|0|wrote 01234567"
  "stack 40|9|wrote 0123456789abcdefghijklmnopqrstuvwxyzABCD"
  "copy 8|0|copied 0"
  "copy 40|9|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r args want_status want_output <<<"$case"
  # shellcheck disable=SC2086 # the mode and the count are two words
  run $args
  got_output=$(cat "$out")
  check "$args: exit status $status, expected $want_status; output '$got_output', expected '$want_output'" \
    test "$status" -eq "$want_status" -a "$got_output" = "$want_output"
done

# Which Windows | what Wine's log must show: the fast fail raised, or no
# exception at all. Neither may reach the program's handlers (no output).
stops=(
  "fastfail|exception c0000409 raised"
  "terminate|no exception raised"
)
for case in "${stops[@]}"; do
  IFS='|' read -r windows want_log <<<"$case"
  run stop "$windows"
  raised=$(grep -o 'exception code [0-9a-f]*' "$err" | sed 's/.* //' | paste -sd ' ')
  got_log=$([ -n "$raised" ] && echo "exception $raised raised" || echo "no exception raised")
  got_output=$(cat "$out")
  check "stop on a Windows with $windows: exit status $status, expected 9; $got_log, expected $want_log; output '$got_output', expected none" \
    test "$status" -eq 9 -a "$got_log" = "$want_log" -a -z "$got_output"
done

# The guard is drawn afresh at each start, never left at its initial value,
# and set before any other constructor of the program runs: each start
# prints it as the next constructor saw it and as wmain sees it.
initial=2b992ddfa232
run guard
read -r first_early first <"$out"
run guard
read -r second_early second <"$out"
check "the guard differs between two starts: $first, $second; initial $initial" \
  test -n "$first" -a "$first" != "$second" -a "$first" != "$initial" -a "$second" != "$initial"
check "the first constructor after the guard's saw the guard of wmain: $first_early and $first, $second_early and $second" \
  test "$first_early" = "$first" -a "$second_early" = "$second"
exit $failed
