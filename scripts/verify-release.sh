#!/bin/sh
# Checks a downloaded release of Sorvane against the project's published
# history, byte for byte: release/verify.py does the work (its header, or
# --help, says what it checks, how it treats the download and what each exit
# status means), in python3 from Debian's own packages.
#
#   scripts/verify-release.sh [--trusted-ref REF] [--unconfined] [--cert FILE] [--tsa-root FILE]
#                             [--sums-signers FILE] [--build DIR] RELEASE-FOLDER
exec /usr/bin/python3 -I -B "$(dirname -- "$0")/../release/verify.py" "$@"
