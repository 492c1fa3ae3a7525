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
#                                     scenario and the start-up's figures
#                                     against the floor, and the policy is as
#                                     before. On the PE32 this is the
#                                     scenarios' run on the shipped bytes; a
#                                     failure shows the kit's console, each
#                                     scenario's FAIL with its line, and the
#                                     report is kept in the session's folder
#                                     (report-pe32, report-x86-64)
#   kit-test.sh planted-failure KIT-ZIP
#                                     a wrong expectation planted in the kit's
#                                     scenario file fails the kit, and the
#                                     report names that scenario
#   kit-test.sh restore KIT-ZIP       a run stopped dead in the middle, a
#                                     new run and a saved file cut short both
#                                     refused, then `run.cmd --restore` of a
#                                     CRLF copy puts everything back
#   kit-test.sh owner KIT-ZIP         the read-only step on a policy key that
#                                     SYSTEM owns: the scenarios pass and the
#                                     key comes back with its owner
#   kit-test.sh ctrl-c KIT-ZIP        Ctrl+C while the program runs: the
#                                     program ends at once, the policy is
#                                     put back, the kit ends with 130
#   kit-test.sh two-kits KIT-ZIP      a kit started while another holds the
#                                     machine refuses; two started together
#                                     leave the policy as it was
# The state the kit must put back is planted first, without the driver
# (reg.exe import, and sorvane_key_security for the descriptors): the whole
# tree of both policy keys, subkeys as Group Policy keeps them, values of
# every shape, an owner that is not Administrators. Before and after are
# read by readers that share no code with the driver: `reg export` of both
# keys, compared byte for byte, and sorvane_key_security for every key's
# owner, group, DACL and label.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
modes='pe32|x86-64|planted-failure|restore|owner|ctrl-c|two-kits'
mode=${1:?usage: $0 $modes KIT-ZIP}
zip=${2:?usage: $0 MODE KIT-ZIP}
: "${SORVANE_TEST_SESSION:?run through CTest (ctest --preset win64 -L kit), which sets the session of the kit}"
# shellcheck source=../../scripts/wine-env.sh
source "$root/scripts/wine-env.sh"

fail() {
  echo "FAIL kit.$mode: $*"
  exit 1
}
winepath_of() { local path=$1; echo "Z:${path//\//\\}"; }
winepath_unix() { "$WINE" winepath -u "$1" 2>/dev/null </dev/null | tr -d '\r'; }
[ -f "$zip" ] || fail "no $zip: the fixture fixture.kit-build makes it"

work=$(mktemp -d "$SORVANE_TEST_SESSION/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
kit=$work/kit
mkdir "$kit"
(cd "$kit" && unzip -q "$zip") || fail "cannot unpack $zip"
case "$mode" in
  x86-64 | owner | ctrl-c | two-kits) program=$root/build/win64/Sorvane.exe ;;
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

policy_path=$(driver policy-path HKLM | head -1)
policy_path=${policy_path#HKLM\\}
key_security() {  # ARGS...: the tests' own reader and setter of descriptors
  "$WINE" "$root/build/win64/tests/kit/sorvane_key_security.exe" "$@" >"$work/security.out" 2>&1 </dev/null ||
    fail "sorvane_key_security $*: $(tr -d '\r' <"$work/security.out")"
  tr -d '\r' <"$work/security.out"
}
# Where the kit keeps the policy as it found it, on this machine.
saved_file=$(winepath_unix "$(driver saved-policy-path)")

# The tree the kit must find and put back, as a .reg file (UTF-16, as
# Windows writes them): values named in every way the registry allows (the
# unnamed value, blanks at both ends, a line feed, letters outside ASCII, the
# longest name), of every type and none, and the lists Group Policy keeps in
# subkeys of the key, one of them nested.
plant_tree() {
  local long
  long=$(printf 'n%.0s' $(seq 1 16383))
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\%s]\r\n' "$policy_path"
    printf '@="the unnamed value"\r\n'
    printf '" blanks at both ends "=dword:00000001\r\n'
    printf '"line\\nfeed"=hex(7):61,00,00,00,00,00\r\n'
    printf '"caf\xc3\xa9 \xe4\xb8\xad"=hex(2):25,00,00,00\r\n'
    printf '"a type no one knows"=hex(12345):01,02\r\n'
    printf '"qword"=hex(b):01,00,00,00,00,00,00,00\r\n'
    printf '"empty"=hex:\r\n'
    printf '"%s"=dword:00000002\r\n' "$long"
    printf '"NoDriveTypeAutoRun"=dword:0000003c\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\%s\\DisallowRun]\r\n"1"="notepad.exe"\r\n"2"="calc.exe"\r\n\r\n' "$policy_path"
    printf '[HKEY_LOCAL_MACHINE\\%s\\RestrictRun\\nested \xc3\xa9]\r\n"1"="x.exe"\r\n\r\n' "$policy_path"
    printf '[HKEY_CURRENT_USER\\%s]\r\n"NoDriveTypeAutoRun"=dword:00000020\r\n\r\n' "$policy_path"
    printf '[HKEY_CURRENT_USER\\%s\\DisallowRun]\r\n"1"="regedit.exe"\r\n' "$policy_path"
  } | iconv -f UTF-8 -t UTF-16 >"$work/plant.reg"
  "$WINE" reg import "$(winepath_of "$work/plant.reg")" >"$work/reg.out" 2>&1 </dev/null ||
    fail "reg import of the planted tree: $(tr -d '\r' <"$work/reg.out")"
  # Descriptors of their own: a protected list, and (with OWNER) the
  # policy key given to SYSTEM, as a machine set up by an image may have it.
  key_security set 'HKLM\DisallowRun' 'O:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)' >/dev/null
  key_security set 'HKCU\DisallowRun' 'O:BAG:BAD:P(A;;KA;;;BA)(A;;KR;;;WD)' >/dev/null
  [ -z "${1:-}" ] || key_security set HKLM 'O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;WD)' >/dev/null
  snapshot "$work/before"
}

# Both keys as reg.exe exports them, and every key's descriptor.
snapshot() {  # FOLDER
  mkdir -p "$1"
  local r
  for r in HKLM HKCU; do
    rm -f "$1/$r.reg"
    "$WINE" reg export "$r\\$policy_path" "$(winepath_of "$1/$r.reg")" /y >"$work/reg.out" 2>&1 </dev/null ||
      echo "no key: $(tr -d '\r' <"$work/reg.out")" >"$1/$r.reg"
  done
  key_security read >"$1/security.txt"
}

expect_state_as_planted() {  # WHEN
  local r differences=
  snapshot "$work/after"
  for r in HKLM HKCU; do
    cmp -s "$work/before/$r.reg" "$work/after/$r.reg" ||
      differences+=$'\n'"$(diff <(iconv -f UTF-16 -t UTF-8 "$work/before/$r.reg" 2>/dev/null || cat "$work/before/$r.reg") \
        <(iconv -f UTF-16 -t UTF-8 "$work/after/$r.reg" 2>/dev/null || cat "$work/after/$r.reg") | cut -c1-200)"
  done
  differences+=$(diff "$work/before/security.txt" "$work/after/security.txt" | sed '1s/^/\n/')
  [ -z "$differences" ] ||
    fail "$1, the policy keys differ from before the run (reg export and descriptors; < before, > after):$differences"
  [ ! -e "$saved_file" ] || fail "$1, the kit left $saved_file behind"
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
    plant_tree
    started=$(date +%s%N)
    run_kit --
    milliseconds=$((($(date +%s%N) - started) / 1000000))
    echo "measured: the kit ($(stat -c %s "$zip") bytes) ran on the $mode build in $((milliseconds / 1000)).$((milliseconds % 1000 / 100)) s under Wine"
    # Each scenario's outcome stays readable after the run, as JUnit.
    rm -rf "$SORVANE_TEST_SESSION/report-$mode"
    [ ! -d "$kit/report" ] || cp -r "$kit/report" "$SORVANE_TEST_SESSION/report-$mode"
    [ "$kit_status" -eq 0 ] || { console; fail "run.cmd ended with exit code $kit_status, expected 0 (its console above)"; }
    [ -f "$kit/report/junit.xml" ] || fail "no report/junit.xml"
    junit_cases >"$work/cases.txt"
    awk '{ print $1 }' "$work/cases.txt" | grep -v '\.exe$' | sort >"$work/reported.txt"
    "$root/tests/e2e/run-e2e.sh" --list | sort >"$work/scenarios.txt"
    diff "$work/scenarios.txt" "$work/reported.txt" >"$work/diff.txt" ||
      fail "the report's scenarios are not tests/e2e/scenarios.txt's (< the file, > the report):"$'\n'"$(cat "$work/diff.txt")"
    if grep -v ' passed$' "$work/cases.txt" >"$work/not-passed.txt"; then
      console
      fail "these did not pass (the kit's console above): $(cat "$work/not-passed.txt")"
    fi
    grep -q '\.exe passed$' "$work/cases.txt" || fail "the report names no test program that ran"
    # The start-up against the floor of the program's bitness: reported in
    # both reports whatever the figures are, never judged.
    start_up=$(tr -d '\r' <"$kit/report/summary.txt" | grep -E '^start-up' || true)
    [[ "$start_up" == "start-up, "*" rounds: "* ]] ||
      fail "summary.txt has no start-up figures, expected a line \"start-up, N rounds: ...\"; it has: ${start_up:-no start-up line}"
    floor_bits=x64
    [ "$mode" = x86-64 ] || floor_bits=x86
    [[ "$start_up" == *"floor\\$floor_bits\\sorvane_floor_window.exe"* ]] ||
      fail "the start-up was not timed against floor\\$floor_bits, the program's bitness: $start_up"
    python3 - "$kit/report/junit.xml" <<'EOF' || fail "junit.xml does not carry the start-up figures (above)"
import sys
import xml.etree.ElementTree as tree
found = {p.get("name"): p.get("value") for p in tree.parse(sys.argv[1]).getroot().iter("property")}
wanted = ["start-up.rounds", "start-up.program-ms", "start-up.floor-ms", "start-up.ratio", "start-up.ratio-per-round",
          "start-up.ratio-per-round-least", "start-up.ratio-per-round-most"]
def number(text):
    try:
        return float(text) > 0
    except (TypeError, ValueError):
        return False
wrong = [f"{name}: expected a number above 0, got {found.get(name)!r}" for name in wanted if not number(found.get(name))]
print("\n".join(wrong) or "ok the start-up properties")
sys.exit(1 if wrong else 0)
EOF
    echo "measured: $start_up"
    expect_state_as_planted "after a run"
    # What a person reads at the end of a run: the Windows it ran on, the
    # skips and their reasons, each scenario's time.
    console
    echo "ok kit.$mode: $(wc -l <"$work/scenarios.txt") scenarios and $(grep -c '\.exe passed$' "$work/cases.txt") test programs passed; the policy is as before"
    ;;

  planted-failure)
    # 145 is stored and shown; the planted expectation says 146 (0x92). And
    # the reader that shares no code with the driver, reg.exe, is asked for
    # 0x96 where Apply wrote 0x95: it must be heard, not only run.
    planted=startup-shows-stored-value
    by_reg=apply-writes-machine-and-user-key
    sed -i "/^scenario $planted\r\?$/,/^\$/ s/expect-stored HKLM 145 HKCU 0x04/expect-stored HKLM 146 HKCU 0x04/" "$kit/scenarios.txt"
    sed -i "/^scenario $by_reg\r\?$/,/^\$/ s/expect-stored-by-reg-exe HKLM 0x95/expect-stored-by-reg-exe HKLM 0x96/" "$kit/scenarios.txt"
    grep -q 'expect-stored HKLM 146 HKCU 0x04' "$kit/scenarios.txt" || fail "planting the wrong expectation changed nothing"
    grep -q 'expect-stored-by-reg-exe HKLM 0x96' "$kit/scenarios.txt" || fail "planting the wrong reg.exe reading changed nothing"
    plant_tree
    run_kit -- --only "$planted" --only "$by_reg" --only startup-without-value
    [ "$kit_status" -ne 0 ] || { console; fail "run.cmd ended with exit code 0 with wrong expectations planted"; }
    junit_cases >"$work/cases.txt"
    grep -q "^$planted failed .*expected REG_DWORD 0x92" "$work/cases.txt" ||
      fail "the report does not fail $planted on the planted 0x92: $(cat "$work/cases.txt")"
    grep -q "^$by_reg failed .*reg.exe reads HKLM as 'REG_DWORD 0x95', expected REG_DWORD 0x96" "$work/cases.txt" ||
      fail "the report does not fail $by_reg on reg.exe's reading: $(cat "$work/cases.txt")"
    grep -q '^startup-without-value passed$' "$work/cases.txt" ||
      fail "the scenario beside them did not pass: $(cat "$work/cases.txt")"
    expect_state_as_planted "after the failed run"
    echo "ok kit.planted-failure: exit code $kit_status; $(grep -c ' failed ' "$work/cases.txt") planted failures reported"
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
    plant_tree
    # The run dies after a scenario that deleted the machine key (and the
    # program made it anew, with other permissions and nothing below it): a
    # stop in the middle, as a crash or a closed session leaves it.
    run_kit SORVANE_KIT_STOP_AFTER=startup-creates-missing-key -- --only startup-shows-stored-value \
      --only startup-creates-missing-key --only apply-writes-machine-and-user-key
    [ "$kit_status" -ne 0 ] || { console; fail "the stopped run ended with exit code 0"; }
    [ -f "$saved_file" ] || { console; fail "the stopped run left no $saved_file to restore from"; }
    snapshot "$work/stopped"
    ! cmp -s "$work/before/HKLM.reg" "$work/stopped/HKLM.reg" || fail "the stopped run changed nothing, so restoring proves nothing"
    # The saved state is the machine's: a kit in another folder refuses too.
    other=$work/other-kit
    mkdir "$other" && (cd "$other" && unzip -q "$zip") && cp "$program" "$other/Sorvane.exe"
    (cd "$other" && "$WINE" cmd /c run.cmd --only keyboard >"$work/other.txt" 2>&1 </dev/null) && other_status=0 || other_status=$?
    [ "$other_status" -eq 2 ] && grep -q -- '--restore' "$work/other.txt" ||
      fail "a kit in another folder started over the saved policy of the stopped one (exit code $other_status): $(tr -d '\r' <"$work/other.txt")"
    # A copy cut short is refused and kept, the machine left as it is.
    cp "$saved_file" "$work/saved.txt"
    head -c "$(($(stat -c %s "$work/saved.txt") - 80))" "$work/saved.txt" >"$saved_file"
    run_kit -- --restore
    [ "$kit_status" -ne 0 ] || { console; fail "run.cmd --restore of a saved file cut short ended with exit code 0"; }
    [ -f "$saved_file" ] || fail "run.cmd --restore deleted the saved file it refused"
    snapshot "$work/refused"
    cmp -s "$work/stopped/HKLM.reg" "$work/refused/HKLM.reg" || fail "run.cmd --restore changed the machine from a saved file cut short"
    # The whole file, as Notepad saves it (CRLF), puts everything back.
    sed 's/$/\r/' "$work/saved.txt" >"$saved_file"
    run_kit -- --restore
    [ "$kit_status" -eq 0 ] || { console; fail "run.cmd --restore ended with exit code $kit_status"; }
    expect_state_as_planted "after run.cmd --restore"
    echo "ok kit.restore: stopped after startup-creates-missing-key; a new run in either folder and a file cut short refused; --restore of a CRLF copy put both trees back"
    ;;

  owner)
    # The read-only step (deny, then permit) on a policy key that SYSTEM owns,
    # and a scenario that deletes the key: the program must still be refused
    # its writes, and the kit must give the key back to SYSTEM.
    plant_tree owner
    refusals=(machine-key-refused-at-start-up machine-key-refused-on-apply user-key-refused)
    run_kit -- --only "${refusals[0]}" --only "${refusals[1]}" --only "${refusals[2]}" --only startup-creates-missing-key
    junit_cases >"$work/cases.txt"
    [ "$kit_status" -eq 0 ] || { console; fail "run.cmd ended with exit code $kit_status: $(grep -v ' passed$' "$work/cases.txt")"; }
    expect_state_as_planted "after the read-only step on a key SYSTEM owns"
    grep -q '^HKLM O:SY' "$work/after/security.txt" || fail "the policy key is not SYSTEM's: $(head -3 "$work/after/security.txt")"
    echo "ok kit.owner: ${refusals[*]} passed on a key SYSTEM owns, and it is SYSTEM's again"
    ;;

  ctrl-c)
    # The driver presses Ctrl+C through its console (GenerateConsoleCtrlEvent)
    # once the scenario has started the program, as a key press would. Wine
    # gives a program started without a console none, so `start /wait` gives
    # the driver one of its own, as a prompt window is; run.cmd is left out,
    # since Wine's cmd takes the Ctrl+C too and ends what it was running.
    plant_tree
    ctrl_c_status=0
    (cd "$kit" && env SORVANE_KIT_CTRL_C_IN=startup-shows-stored-value "$WINE" start /wait \
      'driver\x64\sorvane_driver.exe' kit "$(winepath_of "$kit")" --only startup-shows-stored-value \
      --only startup-without-value >"$work/console.txt" 2>&1 </dev/null) || ctrl_c_status=$?
    [ "$ctrl_c_status" -eq 130 ] || fail "the kit stopped by Ctrl+C ended with exit code $ctrl_c_status, expected 130"
    driver processes Sorvane.exe >"$work/processes.txt"
    grep -q '^no Windows process' "$work/processes.txt" ||
      fail "the program still runs after Ctrl+C: $(cat "$work/processes.txt")"
    expect_state_as_planted "after Ctrl+C"
    echo "ok kit.ctrl-c: exit code 130, the program ended, the policy as before"
    ;;

  two-kits)
    plant_tree
    other=$work/other-kit
    mkdir "$other" && (cd "$other" && unzip -q "$zip") && cp "$program" "$other/Sorvane.exe"
    # A kit that starts while another holds the machine refuses, and touches
    # nothing: the lock is held here exactly as a running kit holds it.
    driver with-kit-lock cmd /c "$(winepath_of "$other")\run.cmd" --only keyboard >"$work/locked.txt" || true
    grep -q 'exit code 2' "$work/locked.txt" && grep -qi 'another' "$work/locked.txt" ||
      fail "a kit started while the lock was held did not refuse with exit code 2: $(cat "$work/locked.txt")"
    # Two started together, each in its own folder: whichever order the
    # machine gives them, every kit that ran passed or refused with exit 2,
    # and the policy is as before.
    together() {  # FOLDER NAME
      local status=0
      (cd "$1" && "$WINE" cmd /c run.cmd --only startup-creates-missing-key >"$work/$2.txt" 2>&1 </dev/null) || status=$?
      echo "$status" >"$work/$2.status"
    }
    together "$kit" one &
    together "$other" two &
    wait
    statuses="$(cat "$work/one.status") $(cat "$work/two.status")"
    case "$statuses" in
      "0 0" | "0 2" | "2 0") ;;
      *) fail "two kits together ended with exit codes $statuses: $(tr -d '\r' <"$work/one.txt") / $(tr -d '\r' <"$work/two.txt")" ;;
    esac
    expect_state_as_planted "after two kits together"
    echo "ok kit.two-kits: a kit refused while the lock was held; two together ended with $statuses and the policy is as before"
    ;;
  *)
    echo "usage: $0 $modes KIT-ZIP" >&2
    exit 2
    ;;
esac
