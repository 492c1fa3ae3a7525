#!/usr/bin/env bash
# Nothing that lies beside the program gets into it. A copy of PROGRAM is
# started from its own folder, as a double click would start it, with a file
# in that folder under the name of every DLL it loads: those its import
# table names and those Wine's loader trace shows in a clean start (the
# libraries' own dependencies among them), known DLLs aside. Then:
#   1. Wine's default load order (builtin first): the trace must show no DLL
#      taken from the program's folder. A path there means the loader
#      searched the folder first, and Windows would have loaded the file.
#   2. Native first for the planted names, which makes Wine load a planted
#      file wherever its search finds one: the planted code must never run
#      (it leaves a ".ran" file beside itself when it does).
# Each time the window must open and the program end with exit code 0
# through its close box.
#
# Where Wine's loader is not Windows' the test follows Windows:
# - Windows never searches the program's folder for a known DLL, nor for a
#   DLL a known DLL needs: it maps them with the known DLL. Wine has no such
#   list. Folder paths of the known DLLs that the program loads
#   (scripts/known-dlls.txt), and of whatever their import tables name in
#   turn, are left aside, and so are those names in the native-first run.
# - Once the program has called SetDefaultDllDirectories, Windows searches
#   only those directories for every DLL loaded without a full path, the
#   system DLLs' delay-loaded ones included. Wine still searches its default
#   path for those ("in (null)" in the trace). Such a load is reported as a
#   note, not a failure, and its name is left out of the native-first run.
#   The call is seen in the trace through Wine's relay channel.
#
#   dll-planting.sh PROGRAM PLANTED_DLL
#
# Exit code 0 when every check held; each check prints an "ok" or a "FAIL"
# line.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/lib.sh
source "$here/../e2e/lib.sh"
E2E_PROGRAM=$1
planted_dll=$2
objdump=x86_64-w64-mingw32-objdump
relay_key='HKCU\Software\Wine\Debug'
folder=

# Wine's own settings, which only reg.exe reaches; its words go to a log.
wine_reg() {
  "$WINE" reg "$@" >>"$E2E_TMP/reg.log" 2>&1 </dev/null
}

finish() {
  [ -z "$E2E_TMP" ] || wine_reg delete "$relay_key" /v RelayInclude /f || true
  e2e_finish
  [ -z "$folder" ] || rm -rf "$folder"
}
trap finish EXIT
e2e_prepare

failed=0
check() {  # NAME COMMAND...: the rule holds when the command succeeds
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failed=1; fi
}

# In the prefix's C: drive, as a download folder would be.
# Removed at the end only once this run has made it.
candidate=$WINEPREFIX/drive_c/planted-$$-$RANDOM
mkdir "$candidate"
folder=$candidate
cp "$E2E_PROGRAM" "$folder/Sorvane.exe"
# The trace prints a path as a C string: every backslash doubled.
traced_folder="C:\\\\${folder##*/}\\\\"
# Relay tracing of this one function only.
wine_reg add "$relay_key" /v RelayInclude /t REG_SZ /d 'kernel32.SetDefaultDllDirectories' /f ||
  fail "cannot set Wine's RelayInclude"

# Starts the copy from its folder with the loader traced and closes it
# through its close box; the trace goes to $E2E_TMP/NAME.trace.
run() {  # NAME [DLL OVERRIDES]
  SORVANE_LAUNCH_DIR=$folder
  SORVANE_LAUNCH_ENV=("WINEDEBUG=+loaddll,+module,+relay" "WINEDLLOVERRIDES=$WINEDLLOVERRIDES${2:+;$2}")
  start_program Sorvane.exe
  SORVANE_LAUNCH_DIR='' SORVANE_LAUNCH_ENV=()
  local driver=0
  driver_run wait-window + close >"$E2E_TMP/$1.driver" || driver=$?
  [ "$driver" -eq 0 ] || program_report >"$E2E_TMP/$1.report"
  end_program
  cp "$E2E_TMP/program.stderr" "$E2E_TMP/$1.trace"
  check "$1: the window opened and the program ended with exit code 0$([ "$driver" -eq 0 ] ||
    echo ": $(tail -n 1 "$E2E_TMP/$1.driver")")" test "$driver" -eq 0
  [ "$driver" -eq 0 ] || cat "$E2E_TMP/$1.report"
}

# The lower-case names of the DLLs a trace shows loaded, wherever from.
loaded_names() {  # TRACE
  grep -o 'Loaded L"[^"]*"' "$1" | sed -E 's/.*\\\\([^\\"]+)"$/\1/' | tr 'A-Z' 'a-z' | grep '\.dll$' | sort -u
}

# The known DLLs among NAMES and, in turn, every DLL their import tables
# name, as Wine builds them.
known_closure() {  # NAMES-FILE
  local system32=$WINEPREFIX/drive_c/windows/system32 name queue=()
  local -A seen=()
  mapfile -t queue < <(grep -v '^#' "$here/../../scripts/known-dlls.txt" | tr 'A-Z' 'a-z' | grep -xFf "$1")
  while [ ${#queue[@]} -gt 0 ]; do
    name=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${seen[$name]:-}" ] || continue
    seen[$name]=1
    [ -f "$system32/$name" ] || continue
    mapfile -t -O ${#queue[@]} queue < <("$objdump" -p "$system32/$name" | awk '/DLL Name:/ {print tolower($3)}')
  done
  printf '%s\n' "${!seen[@]}" | sort
}

# Each DLL the trace shows loaded from the program's folder, but the program
# itself and the known DLLs' closure: "searched PATH" when Windows would
# have searched the folder too, "restricted NAME" for a load that Windows
# would have searched only after the program had restricted the search.
folder_loads() {  # TRACE
  # Through the environment: awk -v would undo the doubled backslashes.
  FOLDER=$traced_folder KNOWN=$E2E_TMP/known awk '
    BEGIN { while ((getline name < ENVIRON["KNOWN"]) > 0) skip[name] = 1; folder = tolower(ENVIRON["FOLDER"]) }
    /Loaded L".*\\Sorvane\.exe"/ && !main { main = $1; sub(/:.*/, "", main) }
    /Ret  KERNEL32\.SetDefaultDllDirectories\(\) retval=00000001/ { thread = $1; sub(/:.*/, "", thread); if (thread == main) restricted = 1 }
    /load_dll looking for L"/ {
      name = tolower($0); sub(/.*looking for l"/, "", name); sub(/".*/, "", name); sub(/.*\\/, "", name)
      how[name] = ($0 ~ /" in \(null\)$/ && restricted) ? "restricted" : "searched"
    }
    /trace:loaddll:build_module Loaded L"/ {
      path = $0; sub(/.*Loaded L"/, "", path); sub(/".*/, "", path)
      if (index(tolower(path), folder) != 1) next
      name = tolower(path); sub(/.*\\/, "", name)
      if (name == "sorvane.exe" || name in skip) next
      print (how[name] == "restricted" ? "restricted " name : "searched " path)
    }' "$1"
}

marks() { find "$folder" -name '*.ran' -printf '%f\n' | sort | paste -sd ' '; }

run clean
{
  loaded_names "$E2E_TMP/clean.trace"
  "$objdump" -p "$folder/Sorvane.exe" | awk '/DLL Name:/ {print tolower($3)}'
} | sort -u >"$E2E_TMP/loaded"
known_closure "$E2E_TMP/loaded" >"$E2E_TMP/known"
grep -vixFf <(grep -v '^#' "$here/../../scripts/known-dlls.txt") "$E2E_TMP/loaded" >"$E2E_TMP/names" || true
check "DLLs to plant, from the trace and the import table: $(paste -sd ' ' "$E2E_TMP/names")" test -s "$E2E_TMP/names"
while read -r name; do cp "$planted_dll" "$folder/$name"; done <"$E2E_TMP/names"

judge() {  # RUN
  local searched restricted
  searched=$(folder_loads "$E2E_TMP/$1.trace" | sed -n 's/^searched //p' | paste -sd ' ')
  restricted=$(folder_loads "$E2E_TMP/$1.trace" | sed -n 's/^restricted //p' | sort -u | paste -sd ' ')
  check "$1: nothing taken from the program's folder${searched:+: $searched}" test -z "$searched"
  [ -z "$restricted" ] ||
    echo "note $1: Wine searched the program's folder for $restricted after the program had restricted the search to System32 (Windows would not)"
  check "$1: no planted code ran$([ -z "$(marks)" ] || echo ": $(marks)")" test -z "$(marks)"
  echo "$restricted" | tr ' ' '\n' >>"$E2E_TMP/restricted"
}

run builtin-first
judge builtin-first

native=$(grep -vxFf <(cat "$E2E_TMP/known" "$E2E_TMP/restricted") "$E2E_TMP/names" | sed 's/\.dll$//' | paste -sd ',' || true)
echo "     native first: $native"
run native-first "$native=n,b"
judge native-first
exit $failed
