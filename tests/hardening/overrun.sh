#!/usr/bin/env bash
# The hardening at work: sorvane_overrun.exe, built with Sorvane's flags and
# stack guard, overruns an 8-byte buffer and must be stopped by Windows' fast
# fail, STATUS_STACK_BUFFER_OVERRUN (0xC0000409), of which the Unix exit
# status keeps the low byte, 9. An access violation (5) would mean that the
# overrun went on unchecked. A write that fits runs to its end.
#   overrun.sh PROGRAM
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=$1
# No debugger for the crashes this test makes on purpose.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
run() {  # ARGS...: output in $out, exit status in $status
  status=0
  "$here/../../scripts/wine-run.sh" --session "$SORVANE_TEST_SESSION" "$program" "$@" >"$out" 2>/dev/null || status=$?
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

# The guard is drawn afresh at each start, not left at its initial value.
run guard
first=$(cat "$out")
run guard
second=$(cat "$out")
check "the guard differs between two starts: $first, $second" \
  test -n "$first" -a "$first" != "$second" -a "$first" != 2b992ddfa232 -a "$second" != 2b992ddfa232
exit $failed
