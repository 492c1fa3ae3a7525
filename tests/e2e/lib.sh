# shellcheck shell=bash
# Sourced by the end-to-end scripts: Wine made ready (or left as the caller
# prepared it), the program and the driver, and the policy value in the real
# HKLM and HKCU of the project's Wine prefix, set and read with Wine's reg.exe.
#
# Every Wine process started here writes into files or /dev/null, never into
# a pipe: Wine's helper processes inherit their starter's output and would
# hold a caller's pipe (CTest reads ours) open long after the test.

E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=scripts/wine-env.sh
source "$E2E_ROOT/scripts/wine-env.sh"

E2E_PROGRAM=$E2E_ROOT/build/win64/Sorvane.exe
E2E_DRIVER=$E2E_ROOT/build/win64/tests/e2e/sorvane_driver.exe
E2E_VALUE=NoDriveTypeAutoRun
E2E_TMP=
program_pid=
e2e_started_wine=
e2e_started_display=

policy_key() {  # HKLM|HKCU
  echo "$1\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer"
}

# ---- Wine ----

# A wineserver for our prefix is running when a wineserver process works in
# the prefix's server folder, which Wine names after the prefix's device and
# inode.
wineserver_running() {
  local dev ino folder p
  read -r dev ino < <(stat -c '%D %i' "$WINEPREFIX")
  folder=$(printf 'server-%s-%x' "$dev" "$ino")
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/cwd" 2>/dev/null)" in */"$folder") return 0 ;; esac
  done
  return 1
}

# Whatever the caller has not prepared is prepared here and stopped again by
# e2e_finish; what the caller (CTest's fixtures) prepared is left alone.
e2e_prepare() {
  for f in "$E2E_PROGRAM" "$E2E_DRIVER"; do
    if [ ! -f "$f" ]; then
      echo "missing $f: build first (cmake --preset win64 && cmake --build --preset win64)" >&2
      return 1
    fi
  done
  E2E_TMP=$(mktemp -d)
  wine_prefix_ready || ensure_wine_prefix >&2
  if [ -z "${DISPLAY:-}" ]; then
    ensure_display virtual
    e2e_started_display=1
  fi
  if ! wineserver_running; then
    start_warm_wine
    e2e_started_wine=1
  fi
}

e2e_finish() {
  end_program
  restore_dacls
  if [ -n "$e2e_started_wine" ]; then
    stop_wine_and_display  # ours alone: it also stops a display we started
  elif [ -n "$e2e_started_display" ] && [ -n "$SORVANE_XVFB_PID" ]; then
    kill "$SORVANE_XVFB_PID" 2>/dev/null || true
  fi
  [ -n "$E2E_TMP" ] && rm -rf "$E2E_TMP"
  return 0
}

# The driver's output lands wherever the caller's stdout goes; callers in a
# command substitution use drive_to_file.
drive() {
  "$WINE" "$E2E_DRIVER" "$@" </dev/null
}

# Runs the driver into a file and prints the file: the driver's lines without
# Wine holding the substitution's pipe. Windows console output ends in CRLF.
drive_output() {
  local out=$E2E_TMP/driver.out status=0
  "$WINE" "$E2E_DRIVER" "$@" >"$out" 2>&1 </dev/null || status=$?
  tr -d '\r' <"$out"
  return "$status"
}

fail() {
  echo "$*" >&2
  exit 1
}

# ---- the program ----

# Starts Sorvane as a user would; its Unix pid is that of the Windows process.
start_program() {
  "$WINE" "$E2E_PROGRAM" >/dev/null 2>&1 </dev/null &
  program_pid=$!
  echo "$program_pid" >"$E2E_TMP/program.pid"
}

# Only in the shell that started the program: its Unix exit status, which
# Wine takes from the Windows exit code.
expect_exit_code() {  # CODE
  local status=0
  wait "$program_pid" || status=$?
  rm -f "$E2E_TMP/program.pid"
  [ "$status" -eq "$1" ] || fail "the program's exit status was $status, expected $1"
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

wine_reg() {
  "$WINE" reg "$@" >>"$E2E_TMP/reg.log" 2>&1 </dev/null
}

store_dword() {  # ROOT VALUE
  local attempt
  for attempt in 1 2 3; do
    wine_reg add "$(policy_key "$1")" /v "$E2E_VALUE" /t REG_DWORD /d "$2" /f && return 0
  done
  fail "reg.exe could not store $2 under $1"
}

# reg.exe exits 1 both when there is nothing to delete and when it failed:
# only a second look tells them apart. A value left behind would turn the
# next scenario's start into another one's.
delete_value() {  # ROOT
  local attempt
  for attempt in 1 2 3; do
    wine_reg delete "$(policy_key "$1")" /v "$E2E_VALUE" /f && return 0
    [ "$(stored "$1")" != absent ] || return 0
  done
  fail "reg.exe could not delete $E2E_VALUE under $1"
}

delete_key() {  # ROOT
  local attempt
  for attempt in 1 2 3; do
    wine_reg delete "$(policy_key "$1")" /f && return 0
    key_exists "$1" || return 0
  done
  fail "reg.exe could not delete the key under $1"
}

key_exists() {  # ROOT
  wine_reg query "$(policy_key "$1")"
}

# "REG_DWORD 0x95", "REG_SZ ..." or "absent", as reg.exe reads it.
# reg.exe fails now and then on a loaded machine, with the same exit code
# as for a value that is not there: only its words tell "absent" apart.
stored() {  # ROOT
  local out=$E2E_TMP/query-$1.out attempt
  for attempt in 1 2 3; do
    if "$WINE" reg query "$(policy_key "$1")" /v "$E2E_VALUE" >"$out" 2>&1 </dev/null; then
      tr -d '\r' <"$out" | awk -v name="$E2E_VALUE" '$1 == name { $1 = ""; sub(/^ +/, ""); print; exit }'
      return 0
    fi
    if grep -q 'Unable to find the specified registry' "$out"; then
      echo absent
      return 0
    fi
    tr -d '\r' <"$out" >>"$E2E_TMP/reg.log"
  done
  echo "nothing readable (reg.exe failed three times)"
}

# Empty when GOT is WANT ("absent" or a number), else what is wrong.
mismatch() {  # ROOT GOT WANT
  if [ "$3" = absent ]; then
    [ "$2" = absent ] || echo "$1 holds $2, expected no value"
    return 0
  fi
  case "$2" in
    "REG_DWORD "*) [ $((${2#REG_DWORD })) -eq $(($3)) ] && return 0 ;;
  esac
  echo "$1 holds ${2:-nothing readable}, expected REG_DWORD $(printf '0x%x' "$(($3))")"
}

expect_stored() {  # ROOT absent|NUMBER
  local why
  why=$(mismatch "$1" "$(stored "$1")" "$2")
  [ -z "$why" ] || fail "$why"
}

# Both roots at once: every reg.exe is a Wine process start, and two run side
# by side in little more than the time of one.
expect_both_stored() {  # HKLM-VALUE HKCU-VALUE
  local machine user machine_why user_why
  stored HKLM >"$E2E_TMP/stored-HKLM" &
  machine=$!
  stored HKCU >"$E2E_TMP/stored-HKCU" &
  user=$!
  wait "$machine" "$user"
  machine_why=$(mismatch HKLM "$(cat "$E2E_TMP/stored-HKLM")" "$1")
  user_why=$(mismatch HKCU "$(cat "$E2E_TMP/stored-HKCU")" "$2")
  [ -z "$machine_why$user_why" ] || fail "${machine_why}${machine_why:+${user_why:+; }}${user_why}"
}

set_value() {  # ROOT absent|NUMBER
  if [ "$2" = absent ]; then delete_value "$1"; else store_dword "$1" "$2"; fi
}

# The state a scenario starts from, both roots set (or deleted) side by side.
# Every scenario begins here, so nothing an earlier one left behind carries
# over, and no separate clean-up round is needed between scenarios.
given() {  # HKLM absent|NUMBER  HKCU absent|NUMBER
  local machine user status=0
  set_value HKLM "$1" &
  machine=$!
  set_value HKCU "$2" &
  user=$!
  wait "$machine" || status=1
  wait "$user" || status=1
  [ "$status" -eq 0 ] || fail "cannot set the values up"
}

# Wine maps drive Z: to the Unix root.
winepath_of() {
  local path=$1
  echo "Z:${path//\//\\}"
}

# ---- permissions of the policy keys ----

# Read-only for everyone: opening with KEY_ALL_ACCESS is refused. The key's
# own permissions are kept to be put back afterwards; Wine forgets them
# anyway when the wineserver stops.
deny() {  # ROOT
  local saved=$E2E_TMP/dacl-$1
  key_exists "$1" || wine_reg add "$(policy_key "$1")" /f
  if [ ! -f "$saved" ]; then
    drive_output dacl "$1" >"$saved.new" || fail "cannot read the permissions of $1: $(cat "$saved.new")"
    mv "$saved.new" "$saved"
  fi
  drive deny "$1" || fail "cannot deny access to $1"
}

permit() {  # ROOT
  local saved=$E2E_TMP/dacl-$1
  [ -f "$saved" ] || return 0
  drive permit "$1" "$(cat "$saved")" || fail "cannot restore the permissions of $1"
  rm -f "$saved"
}

restore_dacls() {
  [ -n "$E2E_TMP" ] || return 0
  local root
  for root in HKLM HKCU; do
    [ -f "$E2E_TMP/dacl-$root" ] || continue
    drive permit "$root" "$(cat "$E2E_TMP/dacl-$root")" >/dev/null 2>&1 ||
      echo "could not restore the permissions of $(policy_key "$root")" >&2
    rm -f "$E2E_TMP/dacl-$root"
  done
}
