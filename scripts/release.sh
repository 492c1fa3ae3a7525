#!/usr/bin/env bash
# Makes a release of Sorvane from the checkout this script lives in: builds
# the shipped 32-bit program from scratch and writes
#   dist/Sorvane.exe                  signed when a certificate is given
#   dist/Sorvane-<version>.zip        Sorvane.exe, README.txt, LICENSE.txt,
#                                     THIRD-PARTY-NOTICES.txt and the record
#   dist/Sorvane-<version>.buildinfo  the build record: commit, flags, packages
#   dist/SHA256SUMS                   the other three, as `sha256sum -c` reads it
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
unset CDPATH
umask 022

root=$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
out=$root/dist
build=$root/build/release
usage() { echo "usage: $0 [--out DIR] [--build DIR]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    *) usage ;;
  esac
done
fail() { echo "release: error: $*" >&2; exit 1; }

# Both folders are replaced whole, so each must be plainly named and hold
# nothing that this command did not write: a mistyped option must not delete
# a user's files, nor the checkout itself.
resolve() {  # option, value: the folder as an absolute path without links
  [ -n "$2" ] || fail "$1 is empty; name a folder"
  realpath -m -- "$2" 2>/dev/null || fail "$1 $(printf %q "$2") cannot be resolved"
}
inside() {  # folder, other: whether folder is other or lies within it
  case "$1/" in "$2"/*) return 0 ;; esac
  return 1
}
out=$(resolve --out "$out")
build=$(resolve --build "$build")
for option in --out --build; do
  folder=$out
  [ "$option" = --out ] || folder=$build
  ! inside "$root" "$folder" || fail "$option $(printf %q "$folder") holds this checkout; not replacing it"
  [ ! -L "$folder" ] || fail "$option $(printf %q "$folder") is a symbolic link; name the folder itself"
  [ ! -e "$folder" ] || [ -d "$folder" ] || fail "$option $(printf %q "$folder") is not a folder"
done
! inside "$out" "$build" && ! inside "$build" "$out" || fail "--out and --build overlap; give them separate folders"

# A release folder's files, one pattern each over the version; a release
# made before the build record existed lacks that one. An existing --out is
# replaced only when it holds exactly these (or nothing at all).
release_files=('Sorvane.exe' 'Sorvane-%s.zip' 'SHA256SUMS' 'Sorvane-%s.buildinfo')
is_release() {  # folder
  local entries entry version= found=0
  mapfile -d '' entries < <(find "$1" -mindepth 1 -maxdepth 1 -printf '%f\0')
  [ ${#entries[@]} -ne 0 ] || return 0
  for entry in "${entries[@]}"; do
    [[ "$entry" =~ ^Sorvane-([0-9.]+)\.zip$ ]] && version=${BASH_REMATCH[1]}
  done
  for entry in "${release_files[@]}"; do
    entry=${entry//%s/$version}
    if [ -f "$1/$entry" ] && [ ! -L "$1/$entry" ]; then
      found=$((found + 1))
    elif [ "$entry" != "Sorvane-$version.buildinfo" ]; then
      return 1
    fi
  done
  [ "$found" -eq ${#entries[@]} ]
}
[ ! -d "$out" ] || is_release "$out" ||
  fail "$(printf %q "$out") holds something other than a release; not replacing it"
if [ -n "$(ls -A "$build" 2>/dev/null)" ] &&
  ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt" 2>/dev/null; then
  fail "$(printf %q "$build") holds something other than a build of this checkout; not emptying it"
fi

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

mkdir -p "$(dirname "$out")" 2>/dev/null || fail "cannot make the folder that is to hold $(printf %q "$out")"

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

# The zip's text files are read on Windows: CRLF line ends.
zipname=Sorvane-$version.zip
record=Sorvane-$version.buildinfo
crlf() { sed 's/$/\r/'; }
mkdir -p "$build/zip"
"$root/release/note.sh" "$version" "$homepage" "$commit" "$([ -n "$pkcs12" ] && echo signed || echo unsigned)" \
  >"$build/zip/README.txt"
crlf <"$root/LICENSE" >"$build/zip/LICENSE.txt"
python3 "$root/release/record.py" notices "$build" | crlf >"$build/zip/THIRD-PARTY-NOTICES.txt" &&
  python3 "$root/release/record.py" buildinfo "$build" "$root" "$version" "$commit" | crlf >"$stage/$record" ||
  fail "could not write the notices or the build record"
cp "$stage/Sorvane.exe" "$stage/$record" "$build/zip/"
"$root/release/zip.sh" "$version" "$build/zip" "$stage/$zipname" || fail "could not write $zipname"
(cd "$stage" && sha256sum "$zipname" Sorvane.exe "$record" >SHA256SUMS)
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
(cd "$out" && ls -l --time-style=+ Sorvane.exe "$zipname" "$record" SHA256SUMS | awk '{print "  " $NF ", " $5 " bytes"}')
