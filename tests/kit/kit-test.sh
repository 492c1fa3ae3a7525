#!/usr/bin/env bash
# The test kit under Wine, run as a person runs it on Windows: the built zip
# unpacked into a fresh folder, the program put beside run.cmd, and
# `cmd /c run.cmd` started in the kit's Wine session, whose prefix
# `wineboot -i` alone has made (tests/session.sh prefix-fresh). Nothing of
# Linux stands between cmd, the driver and the program: the driver starts
# the program itself, the PE32 too (through binfmt_misc, tests/binfmt.sh).
#
#   kit-test.sh pe32|x86-64 KIT-ZIP   every scenario and test program passes
#                                     on that build, the report lists every
#                                     scenario, and the policy is as before
#   kit-test.sh planted-failure KIT-ZIP
#                                     a wrong expectation planted in the kit's
#                                     scenario file fails the kit, and the
#                                     report names that scenario
#   kit-test.sh restore KIT-ZIP       a run stopped dead in the middle, then
#                                     `run.cmd --restore`, leaves both values
#                                     and the key's permissions as they were
# The state the kit must put back is planted first (a value of its own, a
# second value in the key, permissions of its own) and read back with the
# driver's snapshot of what the kit saves, and with reg.exe.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:?usage: $0 pe32|x86-64|planted-failure|restore KIT-ZIP}
zip=${2:?usage: $0 MODE KIT-ZIP}
: "${SORVANE_TEST_SESSION:?run through CTest (ctest --preset win64 -L kit), which sets the session of the kit}"
# shellcheck source=../../scripts/wine-env.sh
source "$root/scripts/wine-env.sh"

fail() {
  echo "FAIL kit.$mode: $*"
  exit 1
}
winepath_of() { local path=$1; echo "Z:${path//\//\\}"; }
[ -f "$zip" ] || fail "no $zip: the fixture fixture.kit-build makes it"

work=$(mktemp -d "$SORVANE_TEST_SESSION/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
kit=$work/kit
mkdir "$kit"
(cd "$kit" && unzip -q "$zip") || fail "cannot unpack $zip"
case "$mode" in
  x86-64) program=$root/build/win64/Sorvane.exe ;;
  *) program=$root/build/win32/Sorvane.exe ;;
esac
cp "$program" "$kit/Sorvane.exe"

# Every Windows process writes into a file, never a pipe: Wine's helpers
# would hold CTest's pipe open.
driver() {  # ARGS...: the build's driver, a reader of our own beside the kit's
  "$WINE" "$root/build/win64/tests/e2e/sorvane_driver.exe" "$@" >"$work/driver.out" 2>&1 </dev/null ||
    fail "sorvane_driver $*: $(tr -d '\r' <"$work/driver.out")"
  tr -d '\r' <"$work/driver.out"
}

# The kit as a person starts it, in its folder; its console goes to
# console.txt. Returns the exit code of cmd.
kit_status=
run_kit() {  # [ENV=VALUE...] -- ARGS...
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  kit_status=0
  (cd "$kit" && env "${env[@]}" "$WINE" cmd /c run.cmd "$@" >"$work/console.txt" 2>&1 </dev/null) || kit_status=$?
  tr -d '\r' <"$work/console.txt" >"$work/console.log"
}
console() { sed 's/^/  | /' "$work/console.log"; }

policy_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Policies\Explorer'
# What the kit must find and put back: its own values, a second value of the
# key that no scenario knows (a deleted key takes it along), and, with
# PERMISSIONS, the machine key's own permissions.
plant_state() {  # [PERMISSIONS]
  driver store HKLM 0x3C + store HKCU 0x20 >/dev/null
  "$WINE" reg add "$policy_key" /v NoDriveAutoRun /t REG_DWORD /d 3 /f >"$work/reg.out" 2>&1 </dev/null ||
    fail "reg add NoDriveAutoRun: $(tr -d '\r' <"$work/reg.out")"
  [ -z "${1:-}" ] || driver permit HKLM "$1" >/dev/null
  driver policy-snapshot >"$work/before.txt"
}

expect_state_as_planted() {  # WHEN
  driver policy-snapshot >"$work/after.txt"
  diff "$work/before.txt" "$work/after.txt" >"$work/diff.txt" ||
    fail "$1, the policy keys differ from before the run (< before, > after):"$'\n'"$(cat "$work/diff.txt")"
  "$WINE" reg query "$policy_key" /v NoDriveTypeAutoRun >"$work/reg.out" 2>&1 </dev/null || true
  grep -q 'NoDriveTypeAutoRun[[:space:]]*REG_DWORD[[:space:]]*0x3c' "$work/reg.out" ||
    fail "$1, reg.exe reads HKLM's value as: $(tr -d '\r' <"$work/reg.out" | tr -s '\n ' '  '), expected REG_DWORD 0x3c"
  [ ! -e "$kit/saved-policy.txt" ] || fail "$1, the kit left $kit/saved-policy.txt behind"
}

# Each test case of the kit's JUnit report as NAME STATUS (passed, failed or
# skipped), and a failure's message after it.
junit_cases() {
  python3 - "$kit/report/junit.xml" <<'EOF'
import sys
import xml.etree.ElementTree as tree
for case in tree.parse(sys.argv[1]).getroot().iter("testcase"):
    failure = case.find("failure")
    if failure is not None:
        print(case.get("name"), "failed", failure.get("message"))
    elif case.find("skipped") is not None:
        print(case.get("name"), "skipped", case.find("skipped").get("message"))
    else:
        print(case.get("name"), "passed")
EOF
}

case "$mode" in
  pe32 | x86-64)
    plant_state
    started=$(date +%s%N)
    run_kit --
    milliseconds=$((($(date +%s%N) - started) / 1000000))
    echo "measured: the kit ($(stat -c %s "$zip") bytes) ran on the $mode build in $((milliseconds / 1000)).$((milliseconds % 1000 / 100)) s under Wine"
    [ "$kit_status" -eq 0 ] || { console; fail "run.cmd ended with exit code $kit_status, expected 0 (its console above)"; }
    [ -f "$kit/report/junit.xml" ] || fail "no report/junit.xml"
    junit_cases >"$work/cases.txt"
    awk '{ print $1 }' "$work/cases.txt" | grep -v '\.exe$' | sort >"$work/reported.txt"
    "$root/tests/e2e/run-e2e.sh" --list | sort >"$work/scenarios.txt"
    diff "$work/scenarios.txt" "$work/reported.txt" >"$work/diff.txt" ||
      fail "the report's scenarios are not tests/e2e/scenarios.txt's (< the file, > the report):"$'\n'"$(cat "$work/diff.txt")"
    if grep -v ' passed$' "$work/cases.txt" >"$work/not-passed.txt"; then
      fail "these did not pass: $(cat "$work/not-passed.txt")"
    fi
    grep -q '\.exe passed$' "$work/cases.txt" || fail "the report names no test program that ran"
    expect_state_as_planted "after a run"
    # What a person reads at the end of a run: the Windows it ran on, the
    # skips and their reasons, each scenario's time.
    console
    echo "ok kit.$mode: $(wc -l <"$work/scenarios.txt") scenarios and $(grep -c '\.exe passed$' "$work/cases.txt") test programs passed; the policy is as before"
    ;;

  planted-failure)
    # 145 is stored and shown; the planted expectation says 146 (0x92).
    planted=startup-shows-stored-value
    sed -i "/^scenario $planted\r\?$/,/^\$/ s/expect-stored HKLM 145 HKCU 0x04/expect-stored HKLM 146 HKCU 0x04/" "$kit/scenarios.txt"
    grep -q 'expect-stored HKLM 146 HKCU 0x04' "$kit/scenarios.txt" || fail "planting the wrong expectation changed nothing"
    plant_state
    run_kit -- --only "$planted" --only startup-without-value
    [ "$kit_status" -ne 0 ] || { console; fail "run.cmd ended with exit code 0 with a wrong expectation planted"; }
    junit_cases >"$work/cases.txt"
    grep -q "^$planted failed .*expected REG_DWORD 0x92" "$work/cases.txt" ||
      fail "the report does not fail $planted on the planted 0x92: $(cat "$work/cases.txt")"
    grep -q '^startup-without-value passed$' "$work/cases.txt" ||
      fail "the scenario beside it did not pass: $(cat "$work/cases.txt")"
    expect_state_as_planted "after the failed run"
    echo "ok kit.planted-failure: exit code $kit_status, $(grep "^$planted" "$work/cases.txt")"
    # And the Sandbox file the kit writes (opening it needs Windows): the
    # kit's folder in read-only, the report folder writable, no network, and
    # the kit run at logon.
    (cd "$kit" && "$WINE" cmd /c sandbox.cmd --write >"$work/sandbox.txt" 2>&1 </dev/null) ||
      fail "sandbox.cmd --write: $(tr -d '\r' <"$work/sandbox.txt")"
    python3 - "$kit/sorvane-kit.wsb" "$(winepath_of "$kit")" <<'EOF' || fail "the .wsb file is not as the kit means it (above)"
import sys
import xml.etree.ElementTree as tree
config = tree.parse(sys.argv[1]).getroot()
kit = sys.argv[2]
wanted = {
    "root": ("Configuration", config.tag),
    "networking": ("Disable", config.findtext("Networking")),
    "folders": ([(kit, "C:\\SorvaneKit", "true"), (kit + "\\sandbox-report", "C:\\SorvaneReport", "false")],
                [(f.findtext("HostFolder"), f.findtext("SandboxFolder"), f.findtext("ReadOnly"))
                 for f in config.iter("MappedFolder")]),
    "logon": ("cmd.exe /c C:\\SorvaneKit\\sandbox.cmd --inside", config.findtext("LogonCommand/Command")),
}
wrong = [f"{what}: expected {want!r}, got {got!r}" for what, (want, got) in wanted.items() if want != got]
print("\n".join(wrong) or "ok the Sandbox file")
sys.exit(1 if wrong else 0)
EOF
    ;;

  restore)
    # The machine key's permissions of its own: administrators and the
    # system all, everyone else reading.
    plant_state 'D:P(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;WD)'
    # The run dies after a scenario that deleted the machine key (and the
    # program made it anew, with other permissions and without the second
    # value): a stop in the middle, as a crash or a closed session leaves it.
    run_kit SORVANE_KIT_STOP_AFTER=startup-creates-missing-key -- --only startup-shows-stored-value \
      --only startup-creates-missing-key --only apply-writes-machine-and-user-key
    [ "$kit_status" -ne 0 ] || { console; fail "the stopped run ended with exit code 0"; }
    [ -f "$kit/saved-policy.txt" ] || { console; fail "the stopped run left no saved-policy.txt to restore from"; }
    driver policy-snapshot >"$work/stopped.txt"
    ! cmp -s "$work/before.txt" "$work/stopped.txt" || fail "the stopped run changed nothing, so restoring proves nothing"
    run_kit -- --only keyboard
    [ "$kit_status" -ne 0 ] && grep -q -- '--restore' "$work/console.log" ||
      { console; fail "a new run started over the saved policy of the stopped one (exit code $kit_status)"; }
    run_kit -- --restore
    [ "$kit_status" -eq 0 ] || { console; fail "run.cmd --restore ended with exit code $kit_status"; }
    expect_state_as_planted "after run.cmd --restore"
    echo "ok kit.restore: stopped after startup-creates-missing-key, refused to run again, and --restore put both keys back"
    ;;
  *)
    echo "usage: $0 pe32|x86-64|planted-failure|restore KIT-ZIP" >&2
    exit 2
    ;;
esac
