#!/usr/bin/env bash
# Inspects a built Sorvane executable: kind of file, subsystem, hardening
# flags, imports and resources.
#   check-pe.sh FILE pe32|pe32+ MINIMUM-WINDOWS
# MINIMUM-WINDOWS is the oldest Windows it must run on, as the build sets it
# (SORVANE_MINIMUM_WINDOWS, passed by CMake), e.g. 6.1.
# Each rule prints an "ok" or a "FAIL" line, and every rule is read; a tool
# that cannot read the file ends the script at once with exit status 1, a
# wrong usage with 2.
set -uo pipefail
usage() {
  echo "usage: check-pe.sh FILE pe32|pe32+ MINIMUM-WINDOWS (MAJOR.MINOR): $1" >&2
  exit 2
}
[ $# -eq 3 ] || usage "three arguments, not $#"
file=$1 kind=$2 minimum=$3
case "$kind" in
  pe32) objdump=i686-w64-mingw32-objdump machine=i386 magic=10b ;;
  pe32+) objdump=x86_64-w64-mingw32-objdump machine=x86-64 magic=20b ;;
  *) usage "unknown kind '$kind'" ;;
esac
[[ $minimum =~ ^[0-9]+\.[0-9]+$ ]] || usage "the minimum Windows '$minimum' is not MAJOR.MINOR"
[ -f "$file" ] || { echo "FAIL $file: no such file"; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
headers=$("$objdump" -p "$file") || { echo "FAIL $file: $objdump -p cannot read it as PE"; exit 1; }
disassembly=$("$objdump" -d "$file") || { echo "FAIL $file: $objdump -d cannot disassemble it"; exit 1; }
section_table=$("$objdump" -h "$file") || { echo "FAIL $file: $objdump -h cannot read its sections"; exit 1; }
failed=0
check() {  # name, condition already evaluated as exit status of the previous command
  if [ "$2" -eq 0 ]; then echo "ok   $kind $1"; else echo "FAIL $kind $1"; failed=1; fi
}

grep -q "file format pei-$machine" <<<"$headers"; check "is $kind" $?
grep -qE '^Magic[[:space:]]+0*'"$magic" <<<"$headers"; check "optional header magic" $?
grep -qE '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$headers"; check "GUI subsystem" $?
characteristics=$(awk '/^DllCharacteristics/ {print $2}' <<<"$headers")
flags=$((16#$characteristics))
(( flags & 0x40 )); check "DYNAMIC_BASE" $?
(( flags & 0x100 )); check "NX_COMPAT" $?
if [ "$kind" = pe32+ ]; then (( flags & 0x20 )); check "HIGH_ENTROPY_VA" $?; fi
if [ "$kind" = pe32 ]; then
  (( flags & 0x400 )); check "NO_SEH" $?
  # NO_SEH must be true: no code of the image reads or links the SEH chain,
  # whose head is at fs:0.
  ! grep -qE '%fs:(0x0)?\(|%fs:0x0[,)]|%fs:0x0$' <<<"$disassembly"; check "no code touches the SEH chain (fs:0)" $?
fi
# The oldest Windows it runs on, in the versions of the operating system and
# of the subsystem it needs.
for field in OSystem:"operating system" Subsystem:subsystem; do
  label=${field#*:} field=${field%%:*}
  version=$(awk -v major="Major${field}Version" -v minor="Minor${field}Version" \
    '$1 == major {m = $2} $1 == minor {n = $2} END {print m "." n}' <<<"$headers")
  [ "$version" = "$minimum" ]
  check "$label version $version, expected $minimum" $?
done

# Moving the image needs its base relocations: an image without them loads
# at its preferred base whatever DYNAMIC_BASE says.
relocations=$(awk '/^Entry 5 / {print $4}' <<<"$headers")
[ -n "$relocations" ] && (( 16#$relocations > 0 )); check "base relocation directory (0x${relocations:-0} bytes)" $?

# Only DLLs that the loader never searches for beside the program.
imports=$(awk '/DLL Name:/ {print $3}' <<<"$headers" | sort -fu)
bad=$(grep -vixFf <(grep -v '^#' "$here/known-dlls.txt") <<<"$imports" || true)
# The name is made first: a command substitution in check's arguments would
# reset $? before check reads it.
name="imports only known DLLs ($(paste -sd ' ' <<<"$imports"))${bad:+; not known: $(paste -sd ' ' <<<"$bad")}"
[ -z "$bad" ]; check "$name" $?

# No section both writable and executable.
wx=$(awk '/^ +[0-9]+ / {name=$2; getline; if ($0 ~ /CODE/ && $0 !~ /READONLY/) print name}' <<<"$section_table")
[ -z "$wx" ]; check "no writable and executable section" $?

# Stack canaries are checked: the guard's failure path (app/stack_guard.cpp,
# Windows' fast fail) is linked only where a canary or a checked call uses
# it. libssp's own guard, which draws on CryptAcquireContext as the program
# starts, must not be: its failure text would be there.
grep -qE 'int +\$0x29' <<<"$disassembly"; check "stack guard's fast-fail path linked in" $?
# The guard draws on the processor's random number generator where it has one.
grep -qE '\brdrand\b' <<<"$disassembly"; check "stack guard mixes in RDRAND" $?
! grep -qaF 'stack smashing detected' "$file"; check "libssp's guard set-up left out" $?

# The resources, read back from the file: the manifest, the twelve-image
# icon, and no version information.
manifest=$work/manifest.xml
wrestool -x -t 24 -n 1 --raw "$file" >"$manifest" 2>"$work/wrestool.err" && [ -s "$manifest" ]
read_status=$?
check "manifest readable$([ -s "$manifest" ] || echo ": $(tr '\n' ' ' <"$work/wrestool.err")")" "$read_status"
grep -q 'level="requireAdministrator" uiAccess="false"' "$manifest"; check "manifest asks for administrator rights" $?
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$manifest" &&
  grep -q 'publicKeyToken="6595b64144ccf1df"' "$manifest"; check "manifest loads common controls 6" $?
grep -q 'PerMonitorV2' "$manifest"; check "manifest declares per-monitor DPI awareness" $?
wrestool -x -t 14 -n MAINICON "$file" >"$work/main.ico" 2>/dev/null &&
  "$here/../app/icon/check-icon.sh" "$work/main.ico" >/dev/null; check "MAINICON has the twelve images" $?
versions=$(wrestool -l -t 16 "$file" 2>"$work/wrestool.err") && [ -z "$versions" ]
read_status=$?
check "no version information$([ ! -s "$work/wrestool.err" ] || echo ": $(tr '\n' ' ' <"$work/wrestool.err")")" "$read_status"
exit $failed
