#!/usr/bin/env bash
# The hardening rules of check-pe.sh once more, read by another tool: pev's
# pesec and readpe (Debian package pev), which parse the PE headers with
# their own code. The two scripts pass and fail together.
# Usage: check-pe-pev.sh FILE (pe32|pe32+)
#
# pesec's "Stack cookies" line is not used: it looks for a byte pattern of
# Microsoft's compiler, which a GCC-built image neither has nor needs;
# check-pe.sh finds the canaries by libssp's failure text instead.
set -uo pipefail
file=$1 kind=$2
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

# The oldest Windows it runs on (cmake/Windows.cmake), as the operating
# system and the subsystem the image asks for.
minimum=$(sed -n 's/^set(SORVANE_MINIMUM_WINDOWS \([0-9]*\.[0-9]*\))$/\1/p' "$here/../cmake/Windows.cmake")
optional=$(readpe -h optional "$file")
for field in "required OS" subsystem; do
  version=$(awk -F': *' -v major="Major version of $field" -v minor="Minor version of $field" \
    '{sub(/^ +/, "", $1)} $1 == major {m = $2} $1 == minor {n = $2} END {print m "." n}' <<<"$optional")
  check "version of $field $version, expected ${minimum:-the one in cmake/Windows.cmake}" \
    test -n "$minimum" -a "$version" = "$minimum"
done

relocations=$(readpe -d "$file" | awk '/IMAGE_DIRECTORY_ENTRY_BASERELOC:/ {gsub(/[()]/, "", $3); print $3}')
check "base relocation directory (${relocations:-0} bytes)" test "${relocations:-0}" -gt 0

# A section's characteristic names follow its Name line.
wx=$(readpe -S "$file" | awk '/^ +Name:/ {name = $2} /IMAGE_SCN_MEM_EXECUTE/ {x[name] = 1}
  /IMAGE_SCN_MEM_WRITE/ {w[name] = 1} END {for (n in x) if (n in w) print n}')
check "no writable and executable section${wx:+: $wx}" test -z "$wx"

imports=$(readpe -i "$file" | awk '/^        Name:/ {print $2}' | sort -fu)
bad=$(grep -vixFf <(grep -v '^#' "$here/known-dlls.txt") <<<"$imports" || true)
check "imports only known DLLs ($(paste -sd ' ' <<<"$imports"))${bad:+; not known: $(paste -sd ' ' <<<"$bad")}" \
  test -n "$imports" -a -z "$bad"
exit $failed
