#!/usr/bin/env bash
# Checks a downloaded release of Sorvane against the checkout this script
# lives in, on Debian:
#   checksums  every file SHA256SUMS lists has that hash, and it lists both
#   archive    the zip holds the very Sorvane.exe published beside it
#   signature  Sorvane.exe carries a valid Authenticode signature made with the
#              publisher's certificate (only with --cert: a PEM file with that
#              certificate first, then the ones above it up to the root)
#   commit     the release was built from the commit this checkout is at
#   rebuild    Sorvane.exe without its signature is byte for byte what this
#              checkout builds
#
#   scripts/verify-release.sh [--cert publisher.pem] [--build DIR] RELEASE-FOLDER
#
# One line per check; the first that fails ends the run with exit status 1.
# The rebuild runs scripts/release.sh, unsigned, into DIR/build and DIR/dist
# (default build/verify), and takes about as long as a release.
set -uo pipefail
export LC_ALL=C

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cert=
build=$root/build/verify
release=
usage() { echo "usage: $0 [--cert publisher.pem] [--build DIR] RELEASE-FOLDER" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cert) [ $# -ge 2 ] || usage; cert=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    -*) usage ;;
    *) [ -z "$release" ] || usage; release=$1; shift ;;
  esac
done
[ -n "$release" ] || usage
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; exit 1; }

sums=$release/SHA256SUMS
exe=$release/Sorvane.exe
[ -f "$sums" ] || fail "checksums: no SHA256SUMS in $release"
listed=$(sed -E 's/^[0-9a-f]{64}  \*?//' "$sums")
zipname=$(grep -xE 'Sorvane-[0-9.]+\.zip' <<<"$listed")
grep -qx Sorvane.exe <<<"$listed" && [ -n "$zipname" ] ||
  fail "checksums: SHA256SUMS does not list both Sorvane.exe and the zip"
if ! result=$(cd "$release" && sha256sum --strict -c SHA256SUMS 2>&1); then
  bad=$(sed -n 's/: FAILED.*$//p' <<<"$result" | tr '\n' ' ')
  fail "checksums: ${bad:-a file of }does not match SHA256SUMS"
fi
ok "checksums: $(tr '\n' ' ' <<<"$listed")match SHA256SUMS"
zip=$release/$zipname

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -tq "$zip" >/dev/null 2>&1 || fail "archive: $zipname is damaged"
unzip -p "$zip" Sorvane.exe >"$work/zipped.exe" 2>/dev/null && cmp -s "$work/zipped.exe" "$exe" ||
  fail "archive: the Sorvane.exe in $zipname is not the Sorvane.exe beside it"
note=$(unzip -p "$zip" README.txt 2>/dev/null | tr -d '\r') || fail "archive: $zipname has no README.txt"
ok "archive: $zipname holds this Sorvane.exe and README.txt"

signed=0
osslsigncode extract-signature -in "$exe" -out "$work/signature" >/dev/null 2>&1 && signed=1
if [ -n "$cert" ]; then
  # The first certificate in the file is the publisher's, and the signer must
  # be that very certificate; the rest, up to a root, only anchor its chain.
  publisher=$(openssl x509 -in "$cert" -outform DER 2>/dev/null | sha256sum | cut -d' ' -f1) ||
    fail "signature: no certificate in $cert"
  [ "$signed" = 1 ] || fail "signature: Sorvane.exe is not signed, but a publisher's certificate was given"
  if ! osslsigncode verify -CAfile "$cert" -require-leaf-hash "sha256:$publisher" -in "$exe" \
    >"$work/verify.log" 2>&1; then
    grep -q 'Leaf hash match: failed' "$work/verify.log" &&
      fail "signature: Sorvane.exe is signed, but not with the publisher's certificate in $cert"
    fail "signature: Sorvane.exe's signature does not verify with $cert"
  fi
  signer=$(openssl x509 -in "$cert" -noout -subject -nameopt oneline 2>/dev/null | sed 's/^subject=//')
  ok "signature: valid, signed by the publisher ($signer)"
elif [ "$signed" = 1 ]; then
  echo "--   signature: present, not checked (give the publisher's certificate with --cert)"
else
  echo "--   signature: none; this is an unsigned release"
fi

commit=$(sed -n 's/^Built from commit \(.*\)\.$/\1/p' <<<"$note")
[ -n "$commit" ] || fail "commit: README.txt in $zipname names no commit"
env -u SORVANE_SIGN_PKCS12 -u SORVANE_SIGN_PASSWORD -u SORVANE_TIMESTAMP_URL -u SOURCE_DATE_EPOCH \
  "$root/scripts/release.sh" --out "$build/dist" --build "$build/build" >"$work/rebuild.log" 2>&1 ||
  fail "rebuild: $(grep -m1 'error:' "$work/rebuild.log" || echo "scripts/release.sh failed")"
ours=$(unzip -p "$build/dist/$zipname" README.txt 2>/dev/null | tr -d '\r' | sed -n 's/^Built from commit \(.*\)\.$/\1/p')
[ -n "$ours" ] || fail "commit: this checkout builds another version than $zipname"
[ "${commit%-modified}" = "${ours%-modified}" ] ||
  fail "commit: the release was built from commit $commit, this checkout is at $ours; check that commit out and run again"
if [ "$commit" = unknown ]; then
  echo "--   commit: neither the release nor this folder names a commit; comparing with the sources as they are"
elif [ "$commit" != "${commit%-modified}" ]; then
  echo "--   commit: ${commit%-modified}, but the release was built with uncommitted changes"
elif [ "$ours" != "$commit" ]; then
  echo "--   commit: $commit, but this checkout has uncommitted changes"
else
  ok "commit: $commit, as this checkout"
fi

if [ "$signed" = 1 ]; then
  osslsigncode remove-signature -in "$exe" -out "$work/unsigned.exe" >/dev/null 2>&1 ||
    fail "rebuild: cannot remove the signature from Sorvane.exe"
else
  cp "$exe" "$work/unsigned.exe"
fi
difference=$(cmp "$work/unsigned.exe" "$build/dist/Sorvane.exe" 2>&1) ||
  fail "rebuild: Sorvane.exe$([ "$signed" = 1 ] && echo " without its signature") is not what this checkout builds (${difference#*: })"
ok "rebuild: Sorvane.exe$([ "$signed" = 1 ] && echo " without its signature") is byte for byte this checkout's build (sha256 $(sha256sum <"$work/unsigned.exe" | cut -d' ' -f1))"
