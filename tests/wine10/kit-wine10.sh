#!/usr/bin/env bash
# The kit under Debian 13's Wine 10 (tests/wine10/CMakeLists.txt): one test
# in a session folder of its own, run inside the root that root.sh made,
# with the source tree read-only and only the session folder writable.
#
#   kit-wine10.sh x86-64|pe32|elevation KIT-ZIP   (inside.sh says what each does)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${SORVANE_TEST_SESSION:?run through CTest (ctest --preset win64 -R wine10), which sets the session}"
# Every run starts from nothing: the prefix is made anew inside.
rm -rf "$SORVANE_TEST_SESSION"
mkdir -p "$SORVANE_TEST_SESSION"
SORVANE_WINE10_WRITABLE=$SORVANE_TEST_SESSION exec "$here/root.sh" enter -- \
  env SORVANE_TEST_SESSION="$SORVANE_TEST_SESSION" "$here/inside.sh" "$@"
