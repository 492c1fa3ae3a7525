#!/usr/bin/env bash
# Starts a Windows program as an elevated prompt would: through a copy of
# cmd.exe whose manifest asks for administrator rights (made by
# inside.sh). Wine 10, like Windows, gives that copy an elevated token, and
# what it starts inherits it. Takes what Wine's loader takes: a program (a
# Unix path, a Windows path or a name on the path) and its arguments.
#
#   SORVANE_ELEVATED_CMD='C:\...\elevcmd.exe' elevated.sh PROGRAM [ARGS...]
#
# cmd /c passes a command line on as it is given, so an argument must not
# hold cmd's own characters (& | < > ^); the kit's tests pass none.
set -euo pipefail
: "${SORVANE_ELEVATED_CMD:?the elevated copy of cmd.exe, as inside.sh makes it}"
program=${1:?usage: $0 PROGRAM [ARGS...]}
shift
case "$program" in
  /*) program="Z:${program//\//\\}" ;;
esac
exec /usr/lib/wine/wine64 "$SORVANE_ELEVATED_CMD" /c "$program" "$@"
