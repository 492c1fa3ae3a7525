# shellcheck shell=bash
# Sourced by the scripts that drive Sorvane under Wine (run-e2e.sh, the
# endurance run, the benchmark, the screenshots, the DLL-planting test): Wine
# made ready (or left as the caller prepared it), the program and the driver,
# and the policy value in the real HKLM and HKCU of the project's Wine
# prefix, set by the driver. The scenarios themselves run inside the driver
# (tests/e2e/scenarios.txt).
#
# Every Wine process started here writes into files or /dev/null, never into
# a pipe: Wine's helper processes inherit their starter's output and would
# hold a caller's pipe (CTest reads ours) open long after the test.

E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Which build the scenarios drive: the x86-64 one (the default), or, with
# E2E_BUILD=pe32, the shipped 32-bit program under Wine's 32-bit loader
# (run by the kernel, or in qemu-user where it refuses), in a prefix with the 32-bit half (CTest's PE32 session, or
# build/wineprefix-pe32 when run alone). The driver is the x86-64 one in
# both: it reads the registry as 64-bit Windows components read it.
E2E_BUILD=${E2E_BUILD:-x86-64}
if [ "$E2E_BUILD" = pe32 ]; then
  SORVANE_WINEPREFIX=${SORVANE_WINEPREFIX:-$E2E_ROOT/build/wineprefix-pe32}
fi
# shellcheck source=scripts/wine-env.sh
source "$E2E_ROOT/scripts/wine-env.sh"

E2E_DRIVER=$E2E_ROOT/build/win64/tests/e2e/sorvane_driver.exe
# E2E_PROGRAM may name another file of the same build (the signed release's).
case "$E2E_BUILD" in
  x86-64) E2E_PROGRAM=${E2E_PROGRAM:-$E2E_ROOT/build/win64/Sorvane.exe} ;;
  pe32) E2E_PROGRAM=${E2E_PROGRAM:-$E2E_ROOT/build/win32/Sorvane.exe} ;;
  *)
    echo "E2E_BUILD is x86-64 or pe32, not '$E2E_BUILD'" >&2
    return 2
    ;;
esac
E2E_IMAGE=$(basename "$E2E_PROGRAM")
E2E_TMP=
program_pid=
e2e_started_wine=
e2e_started_display=

# ---- Wine ----

# A wineserver for our prefix is running when a wineserver process works in
# the prefix's server folder, which Wine names after the prefix's device and
# inode.
# One find over /proc: a readlink per process would cost a fork each, two
# seconds per scenario on a busy machine.
wineserver_running() {
  local dev ino folder
  read -r dev ino < <(stat -c '%D %i' "$WINEPREFIX")
  printf -v folder 'server-%s-%x' "$dev" "$ino"
  [ -n "$(find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "*/$folder" -print -quit 2>/dev/null)" ]
}

# Whatever the caller has not prepared is prepared here and stopped again by
# e2e_finish; what the caller (CTest's fixtures) prepared is left alone. On
# failure E2E_SETUP_FAILURE says which step failed and what it printed.
E2E_SETUP_FAILURE=
e2e_prepare() {
  local f out
  for f in "$E2E_PROGRAM" "$E2E_DRIVER"; do
    if [ ! -f "$f" ]; then
      E2E_SETUP_FAILURE="missing $f: build first (cmake --preset win64 && cmake --build --preset win64)"
      return 1
    fi
  done
  if [ "$E2E_BUILD" = pe32 ] && ! command -v qemu-i386 >/dev/null && [ "$(wine32_way)" != kernel ]; then
    E2E_SETUP_FAILURE="the kernel refuses 32-bit programs and qemu-i386 (package qemu-user) is missing: scripts/setup.sh --test installs it"
    return 1
  fi
  E2E_TMP=$(mktemp -d) || { E2E_SETUP_FAILURE="no temporary folder"; return 1; }
  # Under CTest the session's fixtures have made the prefix, started the
  # display and warmed the wineserver, and a test runs only once they have
  # succeeded: nothing to look for, which saves each scenario a scan of /proc
  # and, for the PE32, a dpkg query.
  [ -z "${SORVANE_TEST_SESSION:-}" ] || return 0
  out=$E2E_TMP/setup.out
  local make_prefix=ensure_wine_prefix ready=wine_prefix_ready
  [ "$E2E_BUILD" = x86-64 ] || make_prefix=ensure_wow64_prefix ready=wow64_prefix_ready
  if ! "$ready" && ! "$make_prefix" >"$out" 2>&1; then
    setup_failed "making the Wine prefix $WINEPREFIX" "$out"
    return 1
  fi
  if [ -z "${DISPLAY:-}" ]; then
    e2e_started_display=1
    ensure_display virtual >"$out" 2>&1 || { setup_failed "starting a virtual display" "$out"; return 1; }
  fi
  if ! wineserver_running; then
    e2e_started_wine=1
    start_warm_wine >"$out" 2>&1 || { setup_failed "starting Wine" "$out"; return 1; }
  fi
}

# shellcheck disable=SC2034  # E2E_SETUP_FAILURE is the reason, read by the callers
setup_failed() {  # STEP OUTPUT-FILE
  local said
  said=$(tr -d '\r' <"$2" | grep -v '^[[:space:]]*$' | tail -n 5 | tr '\n' ' ' || true)
  E2E_SETUP_FAILURE="set-up, $1: ${said:-it printed nothing}"
}

e2e_finish() {
  end_program
  if [ -n "$e2e_started_wine" ]; then
    stop_wine_and_display  # ours alone: it also stops a display we started
  elif [ -n "$e2e_started_display" ] && [ -n "$SORVANE_XVFB_PID" ]; then
    kill "$SORVANE_XVFB_PID" 2>/dev/null || true
  fi
  [ -n "$E2E_TMP" ] && rm -rf "$E2E_TMP"
  return 0
}

# ---- steps and why they failed ----
# A script runs under errexit: its first failing step ends it, and that
# step says why on its last line. fail() carries the words of a check; the
# driver's failures carry what it printed.

fail() {
  echo "$*" >&2
  exit 1
}

status_text() {  # STATUS
  if [ "$1" -gt 128 ]; then
    echo "killed by signal $(kill -l "$1" 2>/dev/null || echo $(($1 - 128)))"
  else
    echo "exit status $1"
  fi
}

# How the last program run by driver_run (or reg.exe, into reg.out) ended,
# in one line: its last words, or, when it said nothing, what it was.
ended() {  # STATUS COMMAND...
  local status=$1 out=$E2E_TMP/driver.out said
  shift
  [ "$1" != reg ] || out=$E2E_TMP/reg.out
  said=$(tr -d '\r' <"$out" | grep -v '^[[:space:]]*$' | tail -n 1 || true)
  if [ -z "$said" ]; then
    echo "$(first_command "$@") ended with $(status_text "$status") and printed nothing"
  elif [ "$status" -eq 1 ]; then
    echo "$said"
  else
    echo "$said ($(status_text "$status"))"
  fi
}

first_command() {  # WORDS...: up to the driver's first "+", for a message
  local word out=
  for word; do
    [ "$word" != + ] || { out+=" + ..."; break; }
    out+=" $word"
  done
  echo "${out# }"
}

# Runs the driver into a file and prints the file: the driver's lines
# without Wine holding the caller's pipe. Windows console output ends in
# CRLF. Returns the driver's exit code.
# The driver runs in the background and is waited for, so that a script's
# bound can interrupt the wait at once.
driver_pid=
driver_run() {
  local out=$E2E_TMP/driver.out status=0
  "$WINE" "$E2E_DRIVER" "$@" >"$out" 2>&1 </dev/null &
  driver_pid=$!
  wait "$driver_pid" || status=$?
  driver_pid=
  tr -d '\r' <"$out"
  return "$status"
}

# The driver as a step that must succeed: a failure ends the scenario with
# what the driver said, in one line when it said one line.
drive() {
  drive_step "" "$@"
}

drive_step() {  # WHAT ARGS...: WHAT names a set-up step in its failure
  local what=$1 status=0
  shift
  driver_run "$@" >"$E2E_TMP/driver.txt" || status=$?
  if [ "$status" -eq 0 ] || [ "$(grep -c '[^[:space:]]' "$E2E_TMP/driver.txt")" -gt 1 ]; then
    cat "$E2E_TMP/driver.txt"
  fi
  [ "$status" -eq 0 ] || fail "${what:+set-up, $what: }$(ended "$status" sorvane_driver "$@")"
}

# ---- the program ----

# Starts Sorvane (or PROGRAM) as a user would, through the one launch
# function (scripts/wine-env.sh); its Unix pid is that of the Windows process
# (for the PE32, that of the qemu process running Wine's loader). What the
# launcher writes goes to the run's own files, for a failure's report.
program_status=
start_program() {  # [PROGRAM [ARGS...]]
  [ $# -gt 0 ] || set -- "$E2E_PROGRAM"
  : >"$E2E_TMP/program.stderr"
  start_under_test "$E2E_BUILD" "$E2E_TMP/program.stdout" "$E2E_TMP/program.stderr" "$@" || return
  program_pid=$SORVANE_PROGRAM_PID
  program_status=
  echo "$program_pid" >"$E2E_TMP/program.pid"
}

# Only in the shell that started the program: its Unix exit status, which
# Wine (and qemu after it) takes from the low byte of the Windows exit code.
# Waits once; program_status keeps it for the report.
wait_program() {
  [ -n "$program_status" ] && return 0
  program_status=0
  wait "$program_pid" || program_status=$?
}

expect_exit_code() {  # CODE
  wait_program
  rm -f "$E2E_TMP/program.pid"
  [ "$program_status" -eq "$1" ] || fail "the program's exit status was $program_status, expected $1"
}

# Running, as the kernel sees it: a process that has ended but has not been
# waited for yet is a zombie, which kill -0 would still find.
program_running() {
  local stat
  [ -n "$program_pid" ] && read -r stat 2>/dev/null <"/proc/$program_pid/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# What the program was doing when a scenario (or any run that started it)
# failed, in a few lines: the launcher's process, running or ended and with
# which exit status; every window of the Windows process of its name, with
# caption and class; the last lines of the launcher's stderr (Wine's err:
# lines, or the launcher's own words when it could not start the program).
# Only in the shell that started the program.
program_report() {
  local windows=$E2E_TMP/report-windows.txt status=0 lines
  if [ -z "$program_pid" ]; then
    echo "the program: not started yet"
    return 0
  fi
  if program_running; then
    echo "the program ($E2E_BUILD): still running, pid $program_pid"
  else
    wait_program
    echo "the program ($E2E_BUILD): its launcher ended with $(status_text "$program_status") (the low byte of its Windows exit code, or the launcher's own failure)"
  fi
  # Wine's debugger holds a crashed program and shows its own box; the
  # desktop's explorer draws no window of the program's but must be there.
  driver_run processes "$E2E_IMAGE" winedbg.exe explorer.exe >"$windows" || status=$?
  if [ "$status" -eq 0 ]; then
    awk '/^[^ ]/ { explorer = $3 == "explorer.exe" } !(explorer && /^ /) { print "  " $0 }' "$windows"
  else
    echo "  its windows could not be listed: $(ended "$status" sorvane_driver processes "$E2E_IMAGE")"
  fi
  lines=$(grep -v '^[[:space:]]*$' "$E2E_TMP/program.stderr" 2>/dev/null | tr -d '\r' | tail -n 8 || true)
  if [ -n "$lines" ]; then
    echo "  the last lines of the launcher's stderr:"
    sed 's/^/    /' <<<"$lines"
  else
    echo "  the launcher's stderr is empty"
  fi
}

# After a scenario, whatever happened in it: a program left running (a failed
# scenario may leave one with a box open) is ended by its pid.
end_program() {
  local file=$E2E_TMP/program.pid pid
  [ -n "$E2E_TMP" ] && [ -f "$file" ] || return 0
  pid=$(cat "$file")
  rm -f "$file"
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

# ---- the policy value ----
# Set up through the driver, which uses the registry API. (The scenarios set
# up, check and read back in the driver itself: tests/e2e/scenarios.txt.)

# A known state to start from, both roots set (or deleted), so nothing an
# earlier run left behind carries over.
given() {  # HKLM absent|NUMBER  HKCU absent|NUMBER
  drive_step "setting up HKLM=$1 HKCU=$2" store HKLM "$1" + store HKCU "$2"
}

# Wine maps drive Z: to the Unix root.
winepath_of() {
  local path=$1
  echo "Z:${path//\//\\}"
}
