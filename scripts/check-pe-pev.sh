#!/usr/bin/env bash
# The hardening rules of check-pe.sh once more, read by another tool: pev's
# pesec and readpe (Debian package pev), which parse the PE headers with
# their own code. The two scripts pass and fail together.
#   check-pe-pev.sh FILE pe32|pe32+ MINIMUM-WINDOWS
# MINIMUM-WINDOWS as for check-pe.sh: the build's SORVANE_MINIMUM_WINDOWS,
# passed by CMake.
#
# pesec's "Stack cookies" line is not used: it looks for a byte pattern of
# Microsoft's compiler, which a GCC-built image neither has nor needs;
# check-pe.sh finds the canaries by libssp's failure text instead.
set -uo pipefail
usage() {
  echo "usage: check-pe-pev.sh FILE pe32|pe32+ MINIMUM-WINDOWS (MAJOR.MINOR): $1" >&2
  exit 2
}
[ $# -eq 3 ] || usage "three arguments, not $#"
file=$1 kind=$2 minimum=$3
case "$kind" in
  pe32 | pe32+) ;;
  *) usage "unknown kind '$kind'" ;;
esac
[[ $minimum =~ ^[0-9]+\.[0-9]+$ ]] || usage "the minimum Windows '$minimum' is not MAJOR.MINOR"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failed=0
check() {  # NAME COMMAND...: the rule holds when the command succeeds
  if "${@:2}"; then echo "ok   pev $kind $1"; else echo "FAIL pev $kind $1"; failed=1; fi
}
for tool in pesec readpe; do
  command -v "$tool" >/dev/null || { echo "FAIL pev $kind: $tool not found (scripts/setup.sh --test installs pev)"; exit 1; }
done
security=$(pesec "$file") || { echo "FAIL pev $kind: pesec cannot read $file"; exit 1; }
feature() { awk -F': *' -v name="$1" '$1 == name {print $2}' <<<"$security"; }

check "ASLR (DYNAMIC_BASE): $(feature ASLR)" test "$(feature ASLR)" = yes
check "DEP/NX: $(feature DEP/NX)" test "$(feature DEP/NX)" = yes
# On x86-64 exceptions are unwound from tables, so NO_SEH is an x86 matter.
if [ "$kind" = pe32 ]; then check "SEH handlers allowed: $(feature SEH)" test "$(feature SEH)" = no; fi

# The oldest Windows it runs on, as the operating system and the subsystem
# the image asks for.
# Each of pev's readings, taken once; a reading that fails ends the script.
reading() {  # WHAT COMMAND...
  "${@:2}" || { echo "FAIL pev $kind: ${*:2} cannot read $1 of $file" >&2; exit 1; }
}
optional=$(reading "the optional header" readpe -h optional "$file") || exit 1
directories=$(reading "the data directories" readpe -d "$file") || exit 1
sections=$(reading "the sections" readpe -S "$file") || exit 1
import_table=$(reading "the imports" readpe -i "$file") || exit 1
for field in "required OS" subsystem; do
  version=$(awk -F': *' -v major="Major version of $field" -v minor="Minor version of $field" \
    '{sub(/^ +/, "", $1)} $1 == major {m = $2} $1 == minor {n = $2} END {print m "." n}' <<<"$optional")
  check "version of $field $version, expected $minimum" test "$version" = "$minimum"
done

relocations=$(awk '/IMAGE_DIRECTORY_ENTRY_BASERELOC:/ {gsub(/[()]/, "", $3); print $3}' <<<"$directories")
check "base relocation directory (${relocations:-0} bytes)" test "${relocations:-0}" -gt 0

# A section's characteristic names follow its Name line.
wx=$(awk '/^ +Name:/ {name = $2} /IMAGE_SCN_MEM_EXECUTE/ {x[name] = 1}
  /IMAGE_SCN_MEM_WRITE/ {w[name] = 1} END {for (n in x) if (n in w) print n}' <<<"$sections")
check "no writable and executable section${wx:+: $wx}" test -z "$wx"

imports=$(awk '/^        Name:/ {print $2}' <<<"$import_table" | sort -fu)
bad=$(grep -vixFf <(grep -v '^#' "$here/known-dlls.txt") <<<"$imports" || true)
check "imports only known DLLs ($(paste -sd ' ' <<<"$imports"))${bad:+; not known: $(paste -sd ' ' <<<"$bad")}" \
  test -n "$imports" -a -z "$bad"
exit $failed
