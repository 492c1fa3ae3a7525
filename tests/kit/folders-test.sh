#!/usr/bin/env bash
# The test kit in folders named as people name them: for each row of the
# table, the built zip unpacked into such a folder, then from there
#   cmd /c run.cmd --only startup-without-value   ends with exit code 0 and
#                                                 writes its report there
#   cmd /c sandbox.cmd --write                    writes a .wsb that parses
#                                                 as XML and maps the kit's
#                                                 folder and its report folder
#                                                 by their Windows paths
# and once more with the kit at a drive root (a drive letter of the prefix
# mapped to a folder). First, a table of the architectures Windows reports
# to cmd, and the driver arch.cmd picks for each. Run through CTest in the
# kit's Wine session:
#   folders-test.sh KIT-ZIP
# Wine's cmd parses blocks in parentheses otherwise than Windows' cmd.exe
# does: cmd-blocks.py reads the scripts for that instead.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
zip=${1:?usage: $0 KIT-ZIP}
: "${SORVANE_TEST_SESSION:?run through CTest (ctest --preset win64 -R kit.folders), which sets the session of the kit}"
# shellcheck source=../../scripts/wine-env.sh
source "$root/scripts/wine-env.sh"

fail() {
  echo "FAIL kit.folders: $*"
  exit 1
}
# A row that fails is reported and the table goes on: each name breaks a
# script in its own way.
failed=0
row_failed() {
  echo "FAIL kit.folders: $*"
  failed=1
}
[ -f "$zip" ] || fail "no $zip: the fixture fixture.kit-build makes it"

# A letter for the drive-root row, mapped in the prefix's dosdevices; the
# mapping goes with the folder.
drive=
work=$(mktemp -d "$SORVANE_TEST_SESSION/folders.XXXXXX")
cleanup() {
  [ -z "$drive" ] || rm -f "$WINEPREFIX/dosdevices/$drive:"
  rm -rf "$work"
}
trap cleanup EXIT

# Each name breaks a script that expands a path carelessly: a ")" ends a
# block, "&" splits a line, "^" is eaten as an escape, "!" by delayed
# expansion, and letters outside ASCII go through the console's code page.
folders=(
  "Sorvane kit"
  "Sorvane kit (1)"
  "R&D kit"
  "a^b kit"
  "kit!"
  "café kit"
  "中文 kit"
)

# Every Windows process writes into a file, never a pipe: Wine's helpers
# would hold CTest's pipe open.
windows_path() {  # UNIX-PATH: as `winepath -w` gives it
  "$WINE" winepath -w "$1" >"$work/winepath.out" 2>/dev/null </dev/null || fail "winepath -w $1 failed"
  tr -d '\r' <"$work/winepath.out"
}

status=
in_kit() {  # FOLDER SCRIPT ARGS...: cmd /c SCRIPT ARGS... from FOLDER; sets status
  local folder=$1
  shift
  status=0
  (cd "$folder" && "$WINE" cmd /c "$@" >"$work/console.txt" 2>&1 </dev/null) || status=$?
  tr -d '\r' <"$work/console.txt" >"$work/console.log"
}
console() { sed 's/^/  | /' "$work/console.log"; }

# The .wsb: the kit's folder read-only, its report folder writable.
expect_sandbox_file() {  # WSB KIT-WINDOWS-PATH REPORT-WINDOWS-PATH WHICH
  python3 - "$@" <<'PYTHON' || row_failed "$4: the .wsb file is not as expected (above)"
import sys
import xml.etree.ElementTree as tree
wsb, kit, report, which = sys.argv[1:]
try:
    config = tree.parse(wsb).getroot()
except tree.ParseError as error:
    print(f"{which}: {wsb} does not parse as XML: {error}")
    sys.exit(1)
# Windows paths: the drive letter in either case.
def path(text):
    return text[:1].upper() + text[1:] if text else text
expected = [(path(kit), "C:\\SorvaneKit", "true"), (path(report), "C:\\SorvaneReport", "false")]
got = [(path(f.findtext("HostFolder")), f.findtext("SandboxFolder"), f.findtext("ReadOnly"))
       for f in config.iter("MappedFolder")]
if got != expected:
    print(f"{which}: expected the mapped folders {expected!r}, got {got!r}")
    sys.exit(1)
print(f"ok   {which}: the .wsb parses and maps {kit} and its report folder")
PYTHON
}

# The kit's two scripts, started from FROM as PREFIX\run.cmd and
# PREFIX\sandbox.cmd (by their bare names when there is no PREFIX).
run_from() {  # FROM KIT-FOLDER KIT-WINDOWS-PATH WHICH [PREFIX]
  local from=$1 kit_folder=$2 kit=$3 which=$4 prefix=${5:-}
  in_kit "$from" "${prefix}run.cmd" --only startup-without-value
  if [ "$status" -ne 0 ]; then
    console
    row_failed "$which: run.cmd ended with exit code $status, expected 0 (its console above)"
  elif [ ! -f "$kit_folder/report/junit.xml" ]; then
    console
    row_failed "$which: run.cmd wrote no report/junit.xml in the kit's folder"
  else
    echo "ok   $which: run.cmd --only startup-without-value, exit code 0"
  fi
  in_kit "$from" "${prefix}sandbox.cmd" --write
  if [ "$status" -ne 0 ]; then
    console
    row_failed "$which: sandbox.cmd --write ended with exit code $status, expected 0"
  elif [ ! -f "$kit_folder/sorvane-kit.wsb" ]; then
    console
    row_failed "$which: sandbox.cmd --write wrote no sorvane-kit.wsb"
  else
    expect_sandbox_file "$kit_folder/sorvane-kit.wsb" "$kit" "${kit%\\}\\sandbox-report" "$which"
  fi
}

# The x86-64 build as the program: under Wine 8 with qemu, a PE32 in a folder
# whose path has a blank does not start (CreateProcess fails with error
# 1359, measured; the same PE32 starts from a folder without one), which
# says nothing of the kit's scripts.
unpack() {  # FOLDER
  mkdir -p "$1"
  (cd "$1" && unzip -q "$zip") || fail "cannot unpack $zip into $1"
  cp "$root/build/win64/Sorvane.exe" "$1/Sorvane.exe"
}

# Which driver and test programs arch.cmd picks, from what Windows tells a
# cmd.exe of each kind: PROCESSOR_ARCHITECTURE, and PROCESSOR_ARCHITEW6432
# in a 32-bit cmd.exe on 64-bit Windows (- for none). ARM64 gets x86, which
# Windows 10 and 11 on Arm both run; 32-bit Windows x86; x64 Windows x64.
picks=(
  "AMD64 - x64"
  "x86 AMD64 x64"
  "x86 - x86"
  "ARM64 - x86"
  "x86 ARM64 x86"
)
mkdir "$work/arch"
unzip -q "$zip" arch.cmd -d "$work/arch" || fail "no arch.cmd in $zip"
for row in "${picks[@]}"; do
  read -r architecture wow64 expected <<<"$row"
  [ "$wow64" != - ] || wow64=
  printf '@echo off\r\nset "PROCESSOR_ARCHITECTURE=%s"\r\nset "PROCESSOR_ARCHITEW6432=%s"\r\ncall .\\arch.cmd\r\necho arch=%%arch%%\r\n' \
    "$architecture" "$wow64" >"$work/arch/pick.cmd"
  in_kit "$work/arch" pick.cmd
  picked=$(sed -n 's/^arch=//p' "$work/console.log")
  if [ "$status" -ne 0 ] || [ "$picked" != "$expected" ]; then
    console
    row_failed "PROCESSOR_ARCHITECTURE=$architecture PROCESSOR_ARCHITEW6432=${wow64:-(none)}: arch.cmd picked '$picked' (exit code $status), expected $expected"
  else
    echo "ok   PROCESSOR_ARCHITECTURE=$architecture PROCESSOR_ARCHITEW6432=${wow64:-(none)}: the $picked driver"
  fi
done

for name in "${folders[@]}"; do
  kit_folder=$work/$name
  unpack "$kit_folder"
  run_from "$kit_folder" "$kit_folder" "$(windows_path "$kit_folder")" "the folder '$name'"
done

# A drive root: %~dp0 is "X:\" there. A free letter of the prefix, mapped to
# a folder as winecfg maps one (a symbolic link in dosdevices); cmd starts
# the kit by its path on that drive, from a folder elsewhere.
for letter in k l m n o p q r s t u v w x y; do
  if [ ! -e "$WINEPREFIX/dosdevices/$letter:" ] && [ ! -L "$WINEPREFIX/dosdevices/$letter:" ]; then
    drive=$letter
    break
  fi
done
[ -n "$drive" ] || fail "no free drive letter in $WINEPREFIX/dosdevices for the drive-root row"
kit_folder="$work/drive root"
unpack "$kit_folder"
ln -s "$kit_folder" "$WINEPREFIX/dosdevices/$drive:"
run_from "$work" "$kit_folder" "$drive:\\" "the drive root $drive:\\" "$drive:\\"
[ "$failed" -eq 0 ] || exit 1
echo "ok kit.folders: ${#folders[@]} folder names and a drive root"
