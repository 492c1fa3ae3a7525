#!/usr/bin/env bash
# The release's zip step, the one place that knows the zip's entries and how
# they are packed: scripts/release.sh makes the release's zip with it, and the
# verify command makes a download's zip again with it to compare the two byte
# for byte.
#
#   release/zip.sh VERSION FOLDER OUT.zip
#
# FOLDER holds the entries that release/manifest names. Their times become
# SOURCE_DATE_EPOCH and their modes 644, so the same entries always give the
# same bytes; OUT.zip must not exist yet.
set -euo pipefail
export LC_ALL=C TZ=UTC
[ $# -eq 3 ] && [[ "$1" =~ ^[0-9]+(\.[0-9]+){1,3}$ ]] && [[ "${SOURCE_DATE_EPOCH:-}" =~ ^[0-9]+$ ]] ||
  { echo "usage: SOURCE_DATE_EPOCH=SECONDS $0 VERSION FOLDER OUT.zip" >&2; exit 2; }
version=$1
folder=$2
out=$(realpath -m -- "$3")
[ ! -e "$out" ] || { echo "zip: $out exists already" >&2; exit 1; }
# The entries, in order, from the release's list of its files.
mapfile -t entries < <("$(dirname -- "$0")/files.sh" zip "$version")
[ ${#entries[@]} -gt 0 ] || { echo "zip: release/manifest names no entries" >&2; exit 1; }
cd "$folder"
chmod 644 "${entries[@]}"
touch -d "@$SOURCE_DATE_EPOCH" "${entries[@]}"
zip -q -X -D -9 "$out" "${entries[@]}"
