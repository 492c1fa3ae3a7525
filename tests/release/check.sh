# shellcheck shell=bash
# The release tests' way of reporting, sourced by release-test.sh and
# verify-test.sh: one line per expectation, "ok   ..." or "FAIL ...", and
# $failed set once any has failed, which the test's exit status carries.
# shellcheck disable=SC2034  # read by the scripts that source this one
failed=0
ok() { echo "ok   $*"; }
# shellcheck disable=SC2034  # read by the scripts that source this one
bad() { echo "FAIL $*"; failed=1; }
expect() {  # description, command...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
not() { ! "$@" >/dev/null 2>&1; }
