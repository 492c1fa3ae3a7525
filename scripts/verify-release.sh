#!/usr/bin/env bash
# Checks a downloaded release of Sorvane against the checkout this script
# lives in, on Debian:
#   checksums  SHA256SUMS lists exactly the release's files, each once, and
#              each has that hash
#   archive    the zip holds exactly the files a release's zip holds, the very
#              Sorvane.exe published beside it, and a README.txt word for word
#              as the release command writes it
#   signature  Sorvane.exe carries one Authenticode signature and nothing
#              else, made with the publisher's certificate (only with --cert:
#              a PEM file with that certificate first, then the ones above it
#              up to the root)
#   commit     the release was built from the commit this checkout is at
#   toolchain  the Debian packages of the release's build record against the
#              ones installed here: one line for each that differs
#   rebuild    Sorvane.exe without its signature is byte for byte what this
#              checkout builds, and its signature put back on that build gives
#              the download back byte for byte
#
#   scripts/verify-release.sh [--cert publisher.pem] [--build DIR] RELEASE-FOLDER
#
# The download is someone else's: it is read once, strictly and within size
# bounds, into a private folder, and only that copy is used; nothing it names
# is opened, nothing in it is extracted to a name it chose, and whatever of it
# is printed is quoted and escaped (release/files.py does the
# reading). One line per check; the first that fails ends the run with exit
# status 1. The rebuild runs scripts/release.sh, unsigned, into DIR/build and
# DIR/dist (default build/verify), and takes about as long as a release.
set -uo pipefail
export LC_ALL=C
unset CDPATH

root=$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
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
plain='^[[:alnum:] /._,=+:@-]*$'
quoted() {  # text: in single quotes, or escaped when it holds anything odd
  if [[ "$1" =~ $plain ]]; then printf "'%s'" "$1"; else printf %q "$1"; fi
}
files=(python3 "$root/release/files.py")

# The rebuild writes into --build, so it must not reach the download.
[ -d "$release" ] || fail "input: $(quoted "$release") is not a folder"
[ -n "$build" ] || fail "input: --build is empty; name a folder"
input=$(realpath -e -- "$release") && build=$(realpath -m -- "$build") ||
  fail "input: cannot resolve $(quoted "$release") or $(quoted "$build")"
case "$build/" in "$input"/*) fail "input: --build $(quoted "$build") lies inside the release folder" ;; esac
case "$input/" in "$build"/*) fail "input: --build $(quoted "$build") holds the release folder" ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
"${files[@]}" intake "$release" "$work/in" ${cert:+"$cert"} || exit 1
version=$(cat "$work/in/version")
zipname=Sorvane-$version.zip
exe=$work/in/Sorvane.exe
"${files[@]}" archive "$work/in" || exit 1
note=$work/in/zip/README.txt

if [ -n "$cert" ]; then
  # The first certificate in the file is the publisher's; a DER file holds
  # only that one.
  if openssl x509 -inform PEM -in "$work/in/publisher.cert" -outform DER -out "$work/publisher.der" 2>/dev/null; then
    cp "$work/in/publisher.cert" "$work/chain.pem"
  elif openssl x509 -inform DER -in "$work/in/publisher.cert" -outform DER -out "$work/publisher.der" 2>/dev/null; then
    echo "--   signature: $(quoted "$cert") is a DER certificate; read as DER (the project publishes PEM)"
    openssl x509 -inform DER -in "$work/publisher.der" -out "$work/chain.pem" 2>/dev/null
  else
    fail "signature: $(quoted "$cert") holds no certificate, neither PEM nor DER"
  fi
fi
signatures=$("${files[@]}" signature "$work/in" ${cert:+"$work/publisher.der"}) || { echo "$signatures"; exit 1; }
if [ -n "$cert" ]; then
  [ "$signatures" = one ] || fail "signature: Sorvane.exe is not signed, but a publisher's certificate was given"
  publisher=$(sha256sum <"$work/publisher.der" | cut -d' ' -f1)
  osslsigncode verify -CAfile "$work/chain.pem" -require-leaf-hash "sha256:$publisher" -in "$exe" \
    >"$work/verify.log" 2>&1 || fail "signature: Sorvane.exe's signature does not verify with $(quoted "$cert")"
  signer=$(openssl x509 -in "$work/chain.pem" -noout -subject -nameopt oneline 2>/dev/null | sed 's/^subject=//')
  ok "signature: valid, one signature, by the publisher ($(quoted "$signer"))"
elif [ "$signatures" = one ]; then
  echo "--   signature: present, not checked (give the publisher's certificate with --cert)"
else
  echo "--   signature: none; this is an unsigned release"
fi

commit=$(sed -n 's/^Built from commit \(.*\)\.\r$/\1/p' "$note")
[[ "$commit" =~ ^([0-9a-f]{40}(-modified)?|unknown)$ ]] || fail "commit: README.txt in $zipname names no commit"
"${files[@]}" record "$work/in" || exit 1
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

# The zip's other entries are what the release command writes for that commit
# and signing state: README.txt's advice on the publisher is what an attacker
# would rewrite.
cache=$build/build/CMakeCache.txt
homepage=$(sed -n 's/^CMAKE_PROJECT_HOMEPAGE_URL:STATIC=//p' "$cache")
state=unsigned
[ "$signatures" = none ] || state=signed
"$root/release/note.sh" "$version" "$homepage" "$commit" "$state" >"$work/README.txt"
cmp -s "$work/README.txt" "$note" ||
  fail "archive: README.txt in $zipname is not what the release command writes for commit $commit, $state"
mkdir "$work/ours"
unzip -q "$build/dist/$zipname" LICENSE.txt THIRD-PARTY-NOTICES.txt -d "$work/ours" ||
  fail "rebuild: the rebuilt $zipname has no LICENSE.txt or THIRD-PARTY-NOTICES.txt"
for entry in LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  cmp -s "$work/ours/$entry" "$work/in/zip/$entry" ||
    fail "archive: $entry in $zipname is not what the release command writes for commit $commit"
done
ok "archive: README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt are the release command's for commit $commit, $state"

rebuilt=$build/dist/Sorvane.exe
if [ "$signatures" = one ]; then
  osslsigncode remove-signature -in "$exe" -out "$work/unsigned.exe" >/dev/null 2>&1 ||
    fail "rebuild: cannot remove the signature from Sorvane.exe"
else
  cp "$exe" "$work/unsigned.exe"
fi
if ! difference=$(cmp "$work/unsigned.exe" "$rebuilt" 2>&1); then
  # Why, as far as this machine can tell: the packages first, then the bytes.
  echo "FAIL rebuild: Sorvane.exe$([ "$signatures" = one ] && echo " without its signature") is not what this checkout builds (${difference#*: })"
  if [ -s "$work/in/toolchain-differs" ]; then
    echo "     the toolchain here differs from the release's build record in these packages:"
    sed 's/^/       /' "$work/in/toolchain-differs"
    echo "     install those versions (snapshot.debian.org keeps them) and run again"
  else
    echo "     every package of the release's build record is installed here in the same version:"
    echo "     this is the failure that matters: the release is not what these sources build"
  fi
  if command -v diffoscope >/dev/null; then
    diffoscope --text - "$work/unsigned.exe" "$rebuilt" 2>&1 | head -n 200 | tr -d '\000-\010\013-\037\177' |
      sed 's/^/     /'
  else
    echo "     install diffoscope to see where the two programs differ"
  fi
  exit 1
fi
if [ "$signatures" = one ]; then
  # The signature put back on our own build must give the download back: no
  # byte of it, padding included, is anything but our build and that signature.
  osslsigncode attach-signature -sigin "$work/in/signature.p7" ${cert:+-CAfile "$work/chain.pem"} \
    -in "$rebuilt" -out "$work/reattached.exe" >/dev/null 2>&1
  attached=$?
  { [ "$attached" -eq 0 ] || [ -z "$cert" ]; } && cmp -s "$work/reattached.exe" "$exe" ||
    fail "rebuild: Sorvane.exe is not this checkout's build with its signature attached"
fi
ok "rebuild: Sorvane.exe$([ "$signatures" = one ] && echo " without its signature") is byte for byte this checkout's build (sha256 $(sha256sum <"$work/unsigned.exe" | cut -d' ' -f1))"
