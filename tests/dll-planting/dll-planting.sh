#!/usr/bin/env bash
# Nothing that lies beside the program gets into it. A copy of PROGRAM is
# started, from its own folder as a double click would, in a folder holding
# a DLL under the name of every DLL the program loads: those its import table
# names and those Wine's loader trace shows it loading in a clean folder (the
# libraries' own dependencies among them). Then:
#   1. Wine's default load order (builtin first): the trace must show no DLL
#      loaded from the program's folder. A path there means the loader
#      searched the folder before System32, and Windows would have loaded
#      the file it found.
#   2. Native first for every planted name that is not a known DLL, which
#      makes Wine load a planted file wherever its search finds one: the
#      planted code must never run (it leaves a ".ran" file when it does).
# Both times the window must open and the program end with exit code 0
# through its close box.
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
folder=

finish() {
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
folder=$(mktemp -d "$WINEPREFIX/drive_c/planted.XXXXXX")
program=$folder/Sorvane.exe
cp "$E2E_PROGRAM" "$program"
# The trace prints a path as a C string: every backslash doubled.
traced_folder="C:\\\\${folder##*/}\\\\"

# Starts the copy from its folder with the loader traced and closes it
# through its close box; the trace goes to $E2E_TMP/NAME.trace.
run() {  # NAME [DLL OVERRIDES]
  (cd "$folder" && WINEDEBUG=+loaddll WINEDLLOVERRIDES="$WINEDLLOVERRIDES${2:+;$2}" \
    exec "$WINE" Sorvane.exe >/dev/null 2>"$E2E_TMP/$1.trace" </dev/null) &
  program_pid=$!
  echo "$program_pid" >"$E2E_TMP/program.pid"
  local driver=0
  drive_output wait-window + close >"$E2E_TMP/$1.driver" || driver=$?
  end_program
  check "$1: the window opened and the program ended with exit code 0$([ "$driver" -eq 0 ] ||
    echo ": $(tail -n 1 "$E2E_TMP/$1.driver")")" test "$driver" -eq 0
}

# The lower-case names of the DLLs a trace shows loaded, wherever from.
loaded_names() {  # TRACE
  grep -o 'Loaded L"[^"]*"' "$1" | sed -E 's/.*\\\\([^\\"]+)"$/\1/' | tr 'A-Z' 'a-z' | grep '\.dll$' | sort -u
}

# Every module the trace shows loaded from the program's folder, but the
# program itself.
from_folder() {  # TRACE
  grep -iF "Loaded L\"$traced_folder" "$1" | grep -viF "${traced_folder}Sorvane.exe\"" || true
}

run clean
{
  loaded_names "$E2E_TMP/clean.trace"
  "$objdump" -p "$program" | awk '/DLL Name:/ {print tolower($3)}'
} | sort -u >"$E2E_TMP/names"
check "the clean run's trace names the DLLs it loaded ($(wc -l <"$E2E_TMP/names") names)" \
  grep -qx 'user32.dll' "$E2E_TMP/names"
while read -r name; do cp "$planted_dll" "$folder/$name"; done <"$E2E_TMP/names"
echo "     planted: $(paste -sd ' ' "$E2E_TMP/names")"

marks() { find "$folder" -name '*.ran' -printf '%f\n' | sort | paste -sd ' '; }

run builtin-first
loaded=$(from_folder "$E2E_TMP/builtin-first.trace")
check "builtin first: nothing loaded from the program's folder${loaded:+: $(sed -E 's/.*Loaded L"([^"]*)".*/\1/' <<<"$loaded" | paste -sd ' ')}" \
  test -z "$loaded"
check "builtin first: no planted code ran$([ -z "$(marks)" ] || echo ": $(marks)")" test -z "$(marks)"

# Windows never looks for a known DLL beside the program, and Wine needs its
# own core: native first only for the rest.
native=$(grep -vixFf <(grep -v '^#' "$here/../../scripts/known-dlls.txt") "$E2E_TMP/names" |
  sed 's/\.dll$//' | paste -sd ',' || true)
echo "     native first: $native"
run native-first "$native=n,b"
loaded=$(from_folder "$E2E_TMP/native-first.trace")
check "native first: nothing loaded from the program's folder${loaded:+: $(sed -E 's/.*Loaded L"([^"]*)".*/\1/' <<<"$loaded" | paste -sd ' ')}" \
  test -z "$loaded"
check "native first: no planted code ran$([ -z "$(marks)" ] || echo ": $(marks)")" test -z "$(marks)"
exit $failed
