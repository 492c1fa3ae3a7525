#!/usr/bin/env bash
# Makes a release of Sorvane from the checkout this script lives in: builds
# the shipped 32-bit program from scratch and writes
#   dist/Sorvane.exe            signed when a certificate is given
#   dist/Sorvane-<version>.zip  Sorvane.exe and README.txt for users
#   dist/SHA256SUMS             both of them, as `sha256sum -c` reads it
#
#   scripts/release.sh [--out DIR] [--build DIR]
#
# --out replaces DIR (default dist/) and --build is the build folder (default
# build/release, emptied first). Signing: SORVANE_SIGN_PKCS12 (the PKCS#12
# file) and SORVANE_SIGN_PASSWORD; SORVANE_TIMESTAMP_URL adds an RFC 3161
# timestamp. Without them the release is unsigned.
#
# The same sources give the same bytes from any folder, at any time and for
# any user: times come from SOURCE_DATE_EPOCH (by default the last commit's),
# and the archive has a fixed order, fixed permissions and no extra fields.
# A signature is the one part that differs; scripts/verify-release.sh strips
# it before it compares.
#
# On any failure nothing in the output folder changes: the release is made in
# a staging folder beside it and moved into place only when it is complete.
set -euo pipefail
export LC_ALL=C TZ=UTC
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/dist
build=$root/build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--out DIR] [--build DIR]" >&2; exit 2 ;;
  esac
done
fail() { echo "release: error: $*" >&2; exit 1; }

# Only this shell holds the password: the build's processes do not inherit it,
# and it reaches osslsigncode through a pipe, never a command line or a file.
pkcs12=${SORVANE_SIGN_PKCS12:-}
password=${SORVANE_SIGN_PASSWORD:-}
unset SORVANE_SIGN_PASSWORD
if [ -n "$pkcs12" ] || [ -n "$password" ]; then
  [ -n "$pkcs12" ] && [ -n "$password" ] ||
    fail "signing needs both SORVANE_SIGN_PKCS12 and SORVANE_SIGN_PASSWORD; only one is set"
  [ -f "$pkcs12" ] && [ -r "$pkcs12" ] || fail "cannot read the certificate file $pkcs12 (SORVANE_SIGN_PKCS12)"
fi
"$root/scripts/setup.sh" --release >/dev/null 2>&1 ||
  fail "could not install the build tools: run scripts/setup.sh --release as root"

# Both folders are replaced whole, so they must be ours.
if [ -n "$(ls -A "$out" 2>/dev/null)" ] && [ ! -f "$out/SHA256SUMS" ]; then
  fail "$out holds something other than a release; not replacing it"
fi
if [ -n "$(ls -A "$build" 2>/dev/null)" ] && [ ! -f "$build/CMakeCache.txt" ]; then
  fail "$build holds something other than a build; not emptying it"
fi
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

# The commit, when this folder is a checkout of its own (a copy of the files
# inside another checkout's build tree is not), marked when a tracked file
# differs from it. Untracked files are left out: a release or a download
# beside the sources is one.
commit=unknown
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  commit=$(git -C "$root" rev-parse HEAD)
  [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || commit="$commit-modified"
  : "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
fi
[[ "${SOURCE_DATE_EPOCH:-}" =~ ^[0-9]+$ ]] ||
  fail "no SOURCE_DATE_EPOCH and no git history to take it from: set SOURCE_DATE_EPOCH to the sources' time"
export SOURCE_DATE_EPOCH
stage=$(mktemp -d "$(dirname "$out")/.$(basename "$out").new.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# From scratch, with the shipped preset's settings.
rm -rf "$build"
mkdir -p "$build"
build=$(cd "$build" && pwd)
{ cmake -S "$root" -B "$build" --preset win32 && cmake --build "$build" --target Sorvane; } >"$build/build.log" 2>&1 ||
  fail "the build failed; see $build/build.log"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
homepage=$(sed -n 's/^CMAKE_PROJECT_HOMEPAGE_URL:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] && [ -n "$homepage" ] || fail "the project() call in CMakeLists.txt names no VERSION or HOMEPAGE_URL"
unsigned=$build/Sorvane.exe

if [ -n "$pkcs12" ]; then
  sign=(osslsigncode sign -pkcs12 "$pkcs12" -h sha256 -n Sorvane -i "$homepage")
  [ -z "${SORVANE_TIMESTAMP_URL:-}" ] || sign+=(-ts "$SORVANE_TIMESTAMP_URL")
  if ! "${sign[@]}" -readpass <(printf '%s' "$password") -in "$unsigned" -out "$stage/Sorvane.exe" \
    >"$build/sign.log" 2>&1; then
    reason=$(grep -m1 -E '^Failed to (parse|read)|Wrong password|[Tt]imestamp' "$build/sign.log" || true)
    fail "signing failed${reason:+: $reason}"
  fi
  # A signature must be the only thing signing added.
  osslsigncode remove-signature -in "$stage/Sorvane.exe" -out "$build/stripped.exe" >/dev/null 2>&1 &&
    cmp -s "$build/stripped.exe" "$unsigned" || fail "the signed Sorvane.exe is more than the build plus a signature"
  echo "signed: Sorvane.exe, SHA-256, $([ -n "${SORVANE_TIMESTAMP_URL:-}" ] && echo "timestamped by $SORVANE_TIMESTAMP_URL" || echo "no timestamp")"
else
  cp "$unsigned" "$stage/Sorvane.exe"
  echo "unsigned: no certificate given (SORVANE_SIGN_PKCS12), so Windows will name the publisher \"Unknown\""
fi
password=

if [ -n "$pkcs12" ]; then
  signature="    Get-AuthenticodeSignature .\\Sorvane.exe
  must show Status \"Valid\" and our name as the signer; the file's
  Properties > Digital Signatures tab shows the same. The administrator
  prompt then names us as the publisher; \"Unknown publisher\" there means the
  file is not the one we signed."
else
  signature="  This build is not signed: Get-AuthenticodeSignature shows \"NotSigned\",
  and the administrator prompt names the publisher as unknown. Trust it only
  if its hashes match those published by whoever built it."
fi

# The note is read on Windows: CRLF line ends.
note=$build/zip/README.txt
mkdir -p "$build/zip"
sed 's/$/\r/' >"$note" <<EOF
Sorvane $version
$homepage

Sorvane lets an administrator choose, with seven check boxes, on which kinds
of drives Windows' AutoRun/AutoPlay is switched off.

Starting it
  Sorvane.exe is the whole program: no installer, nothing else to copy. Put it
  anywhere and start it. Windows asks for administrator rights every time,
  because the setting lives in the machine's part of the registry. Restart
  the computer after Apply.

Checking that it is the file we published
  In PowerShell, in the folder that holds the files:
    Get-FileHash .\\Sorvane-$version.zip -Algorithm SHA256
    Get-FileHash .\\Sorvane.exe -Algorithm SHA256
  Each hash must equal the one next to the file's name in SHA256SUMS,
  published beside the download.
$signature

Built from commit $commit.
EOF
cp "$stage/Sorvane.exe" "$build/zip/Sorvane.exe"
chmod 644 "$build/zip/Sorvane.exe" "$note"
touch -d "@$SOURCE_DATE_EPOCH" "$build/zip/Sorvane.exe" "$note"
zipname=Sorvane-$version.zip
(cd "$build/zip" && zip -q -X -D -9 "$stage/$zipname" Sorvane.exe README.txt) || fail "could not write $zipname"
(cd "$stage" && sha256sum "$zipname" Sorvane.exe >SHA256SUMS)
chmod 644 "$stage"/*
chmod 755 "$stage"

# The old release goes only once the new one is complete.
old=
if [ -e "$out" ]; then
  old=$(dirname "$out")/.$(basename "$out").old.$$
  mv "$out" "$old"
fi
mv "$stage" "$out"
[ -z "$old" ] || rm -rf "$old"
echo "release $version (commit $commit) in $out:"
(cd "$out" && ls -l --time-style=+ Sorvane.exe "$zipname" SHA256SUMS | awk '{print "  " $NF ", " $5 " bytes"}')
