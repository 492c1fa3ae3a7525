#!/usr/bin/env bash
# The ssh-keygen line that the download guide gives for SHA256SUMS.sig, run
# as written (without the `cmd /c` that Windows PowerShell needs) in a folder
# holding what the guide says a reader has: the release's SHA256SUMS and
# SHA256SUMS.sig and the publisher's allowed_signers. What it must print and
# how it must fail are read from the guide too, so that the two cannot drift.
#
#   ssh-verify-test.sh GUIDE SIGNED-EXE
#
# SIGNED-EXE is the fixture release_signed's Sorvane.exe, STATE/signed/dist/
# in release-test.sh's state folder, which names the throwaway identity's
# folder (and with it its allowed_signers) in STATE/key-folder.
set -uo pipefail
guide=$1
dist=$(dirname "$2")
failed=0
expect() {  # description, command...: one "ok" or "FAIL" line; a failure is kept
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failed=1; fi
}

keys=$(cat "$(dirname "$(dirname "$dist")")/key-folder" 2>/dev/null) && [ -f "$keys/allowed_signers" ] ||
  { echo "FAIL no allowed_signers of the test identity: the fixture release_signed did not run"; exit 1; }
line=$(grep -m1 '^cmd /c "ssh-keygen -Y verify ' "$guide")
command=${line#cmd /c \"}
command=${command%\"}
good=$(sed -n 's/.*a line that begins with `\([^`]*\)`.*/\1/p' "$guide" | head -n 1)
bad=$(sed -n 's/.*prints `\([^`]*\)` and exits with status \([0-9]*\).*/\1/p' "$guide" | head -n 1)
bad_status=$(sed -n 's/.*prints `\([^`]*\)` and exits with status \([0-9]*\).*/\2/p' "$guide" | head -n 1)
expect "$(basename "$guide") gives the command (a line starting: cmd /c \"ssh-keygen -Y verify)" [ -n "$line" ]
expect "$(basename "$guide") says what it prints on success (a line that begins with \`...\`)" [ -n "$good" ]
expect "$(basename "$guide") says how it fails (prints \`...\` and exits with status N)" [ -n "$bad" ]
[ "$failed" -eq 0 ] || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$dist/SHA256SUMS" "$dist/SHA256SUMS.sig" "$keys/allowed_signers" "$work/"
verify() {  # runs the guide's command in $work; sets $status and $output
  status=0
  output=$(cd "$work" && sh -c "$command" 2>&1) || status=$?
}

verify
expect "the genuine SHA256SUMS: exit status 0 (got $status)" [ "$status" -eq 0 ]
begins_with() {  # text, lines: some line begins with the text
  local l
  while IFS= read -r l; do [[ $l == "$1"* ]] && return 0; done <<<"$2"
  return 1
}
expect "the genuine SHA256SUMS: a line begins with '$good' (got: $output)" begins_with "$good" "$output"

echo "0000000000000000000000000000000000000000000000000000000000000000  extra.exe" >>"$work/SHA256SUMS"
verify
expect "a changed SHA256SUMS: exit status $bad_status (got $status)" [ "$status" -eq "$bad_status" ]
expect "a changed SHA256SUMS: prints '$bad' (got: $output)" grep -qxF -- "$bad" <<<"$output"
exit "$failed"
