# The release tests' way of reporting, sourced by release-test.sh and
# verify-test.sh: one line per expectation, "ok   ..." or "FAIL ...", and
# $failed set once any has failed, which the test's exit status carries.
failed=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failed=1; }
expect() {  # description, command...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
not() { ! "$@" >/dev/null 2>&1; }
