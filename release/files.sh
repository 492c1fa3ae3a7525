#!/bin/sh
# The release's files of one kind, in order, one a line, with the version
# filled in: the shell's reader of release/manifest, which says what the
# kinds are. The release command, its zip step and the tests ask here.
#
#   release/files.sh sums|zip|beside VERSION
set -eu
case "${1:-}" in
  sums | zip | beside) ;;
  *) echo "usage: $0 sums|zip|beside VERSION" >&2; exit 2 ;;
esac
[ $# -eq 2 ] || { echo "usage: $0 sums|zip|beside VERSION" >&2; exit 2; }
sed -n "s/^$1  *\([^ ]*\) .*/\1/p" "$(dirname -- "$0")/manifest" | sed "s/{v}/$2/g"
