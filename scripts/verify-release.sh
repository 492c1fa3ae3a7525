#!/bin/sh
# Checks a downloaded release of Sorvane against this checkout, byte for byte:
# release/verify.py does the work (its header says what it checks and how it
# treats the download), in python3 from Debian's own packages.
#
#   scripts/verify-release.sh [--cert FILE] [--tsa-root FILE] [--sums-signers FILE] [--build DIR] RELEASE-FOLDER
exec /usr/bin/python3 -I -B "$(dirname -- "$0")/../release/verify.py" "$@"
