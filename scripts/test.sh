#!/usr/bin/env bash
# Every test of Sorvane, from a fresh Debian machine: installs what is
# missing, configures and builds the three builds, and runs CTest's presets:
# `native` (platform-free code under AddressSanitizer and UBSan, static
# analysis, every script's lint, the documentation check) and `win64`
# (everything under Wine, the executables, the release and verify commands,
# the shipped PE32 under Wine's 32-bit loader). CTest's fixtures set up what
# the tests share; JUnit reports land in build/<preset>/junit.xml. A second
# run reuses the builds and the tests' Wine prefix. One label or test alone:
# docs/contributing.md.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/setup.sh --test
for preset in native win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
# As many tests at once as the machine has cores (the presets say 2): the
# tests under Wine queue on their session's lock, the others fill the rest.
jobs=$(nproc)
status=0
ctest --preset native --parallel "$jobs" || status=1
ctest --preset win64 --parallel "$jobs" || status=1
exit "$status"
