#!/usr/bin/env bash
# Every test of Sorvane, from a fresh Debian machine: installs what is
# missing, builds the three builds, and runs
#   - the platform-free tests natively under AddressSanitizer and UBSan,
#   - the Windows tests of the x86-64 build under Wine on a virtual display,
#   - the end-to-end suite that drives the real program from outside,
#   - checks of the shipped 32-bit executable: headers, hardening, imports,
#     manifest and icon, and that two builds from different folders are equal,
#   - one smoke run of that executable under Wine's 32-bit loader in qemu,
# and saves screenshots of the window at 96, 120 and 144 pixels per inch.
# A second run reuses the prefix and the builds.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/setup.sh || exit 1

passed=0 failed=0
count_ctest() {  # adds up CTest's closing line
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  local bad total
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad)) failed=$((failed + bad))
}
count_checks() {  # adds up the "ok"/"FAIL" lines of a check script
  passed=$((passed + $(grep -cE '^ok ' "$1"))) failed=$((failed + $(grep -cE '^FAIL' "$1")))
}
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

build() {  # preset
  cmake --preset "$1" >"$log/configure-$1" 2>&1 || { cat "$log/configure-$1"; return 1; }
  cmake --build --preset "$1" 2>&1 | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
  return "${PIPESTATUS[0]}"
}

echo "== native tests (AddressSanitizer, UBSan)"
if build native; then
  ctest --preset native 2>&1 | tee "$log/native" | grep -E 'tests passed|Failed|\*\*\*' 
  count_ctest "$log/native"
else
  echo "FAIL native build"; failed=$((failed + 1))
fi

echo "== Windows builds"
build win64 || { echo "FAIL x86-64 build"; failed=$((failed + 1)); }
build win32 || { echo "FAIL 32-bit build"; failed=$((failed + 1)); }

source scripts/wine-env.sh
ensure_wine_prefix
ensure_display virtual
start_warm_wine
trap 'stop_wine_and_display; rm -rf "$log"' EXIT

if [ -f build/win64/Sorvane.exe ]; then
  echo "== Windows tests under Wine"
  ctest --preset win64 2>&1 | tee "$log/win64" | grep -E 'tests passed|Failed|\*\*\*'
  count_ctest "$log/win64"

  echo "== end-to-end"
  tests/e2e/run-e2e.sh 2>&1 | tee "$log/e2e"
  e2e=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$log/e2e" | tail -1)
  if [ -n "$e2e" ]; then
    passed=$((passed + $(sed -E 's/^e2e: ([0-9]+) passed.*/\1/' <<<"$e2e")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$e2e")))
  else
    failed=$((failed + 1))
  fi

  echo "== screenshots"
  scripts/screenshots.sh 2>&1 | tee "$log/shots"
  count_checks "$log/shots"
fi

echo "== the shipped executables"
{
  scripts/check-pe.sh build/win32/Sorvane.exe pe32
  scripts/check-pe.sh build/win64/Sorvane.exe pe32+
  app/icon/check-icon.sh app/icon/sorvane.ico >/dev/null && echo "ok   committed icon has the twelve images" ||
    echo "FAIL committed icon"
  scripts/check-reproducible.sh
} 2>&1 | tee "$log/pe"
count_checks "$log/pe"

echo "== the shipped PE32 itself, once, under Wine's 32-bit loader in qemu"
scripts/smoke-pe32.sh 2>&1 | tee "$log/smoke"
smoke=${PIPESTATUS[0]}
count_checks "$log/smoke"
# A failure that printed no FAIL line of its own still counts.
if [ "$smoke" -ne 0 ] && ! grep -q '^FAIL' "$log/smoke"; then failed=$((failed + 1)); fi

echo
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
