#!/usr/bin/env bash
# Makes a release of Sorvane from the checkout this script lives in: builds
# the shipped 32-bit program from scratch and writes
#   dist/Sorvane.exe                  signed when a key is given
#   dist/Sorvane-<version>.zip        Sorvane.exe, README.txt, LICENSE.txt,
#                                     THIRD-PARTY-NOTICES.txt and the record
#   dist/Sorvane-<version>.buildinfo  the build record: commit, flags, packages
#   dist/Sorvane-<version>.cdx.json   the CycloneDX SBOM (release/sbom.py)
#   dist/SHA256SUMS                   the other four, as `sha256sum -c` reads it
#   dist/SHA256SUMS.sig               when signed: SHA256SUMS signed with the
#                                     exe's key (ssh-keygen -Y sign -n file)
#
#   scripts/release.sh [--out DIR] [--build DIR] [--no-timestamp] [--commit SHA]
#
# --out replaces DIR (default dist/) and --build is the build folder (default
# build/release, emptied first). --commit names the commit of an exported
# tree (git archive), which has no git to ask; a checkout refuses it.
#
# Signing, from a token or HSM through PKCS#11 (how a publicly trusted key is
# kept): SORVANE_SIGN_PKCS11_MODULE (the module), SORVANE_SIGN_KEY (the private
# key's pkcs11: URI), SORVANE_SIGN_CERT (PEM file: the certificate, then its
# chain; or a pkcs11: URI) and SORVANE_SIGN_PASSWORD (the PIN). Or from a
# PKCS#12 file (an organisation's own authority, tests): SORVANE_SIGN_PKCS12
# and SORVANE_SIGN_PASSWORD. When a key is named but SORVANE_SIGN_PASSWORD is
# not set, the PIN or password is asked for on the terminal. A signed release needs SORVANE_TIMESTAMP_URL, an
# RFC 3161 authority, unless --no-timestamp says this one goes unstamped.
# Without a key the release is unsigned.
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
# The release writes nothing into the checkout: no bytecode of its helpers.
export PYTHONDONTWRITEBYTECODE=1
unset CDPATH
umask 022
# Only this shell holds the PIN or password, taken before any other program
# starts: none inherits it (unset first, since a variable of that name in the
# caller's environment would stay exported), and it reaches osslsigncode,
# openssl and ssh-add through pipes, never a command line, a file or an
# environment.
unset -v password
password=${SORVANE_SIGN_PASSWORD:-}
unset SORVANE_SIGN_PASSWORD

root=$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
# Debian's python3, which setup.sh installs with the modules the release
# uses; a python3 earlier on PATH may be a version manager's shim, which lacks
# them and costs a start of its own each call.
python=/usr/bin/python3
out=$root/dist
build=$root/build/release
stamp=yes
given_commit=
usage() { echo "usage: $0 [--out DIR] [--build DIR] [--no-timestamp] [--commit SHA]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --commit) [ $# -ge 2 ] || usage; given_commit=$2; shift 2 ;;
    --no-timestamp) stamp=no; shift ;;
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
  # Without its trailing slash, "/" holds everything rather than "//*".
  local other=${2%/}
  case "$1/" in "$other"/*) return 0 ;; esac
  return 1
}
# Paths are data, but CMake and the shell read a few characters as syntax: a
# folder whose path holds one is refused here, before anything is built.
# (Spaces, commas, quotes and % are fine: the link map's name is relative.)
plain() {  # option, path
  case "$2" in
    *[[:cntrl:]]* | *[\;\"\\\$\`]*)
      fail "$1 $(printf %q "$2") holds a control character or one of ; \" \\ \$ \`, which CMake or the shell would read as syntax; name another folder" ;;
  esac
}
plain "the checkout" "$root"
# A link is refused as given: once resolved, no folder is a link any more.
for option in --out --build; do
  folder=$out
  [ "$option" = --out ] || folder=$build
  [ -z "$folder" ] || [ ! -L "${folder%/}" ] || fail "$option $(printf %q "$folder") is a symbolic link; name the folder itself"
done
out=$(resolve --out "$out")
build=$(resolve --build "$build")
plain --out "$out"
plain --build "$build"
for option in --out --build; do
  folder=$out
  [ "$option" = --out ] || folder=$build
  ! inside "$root" "$folder" || fail "$option $(printf %q "$folder") holds this checkout; not replacing it"
  [ ! -e "$folder" ] || [ -d "$folder" ] || fail "$option $(printf %q "$folder") is not a folder"
done
! inside "$out" "$build" && ! inside "$build" "$out" || fail "--out and --build overlap; give them separate folders"

# An existing --out is replaced only when it holds nothing but a release's
# files (an older release may lack some), its program, zip and sums among
# them, or nothing at all.
is_release() {  # folder
  local entries entry names version=""
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  mapfile -d '' entries < <(find "$1" -mindepth 1 -maxdepth 1 -printf '%f\0')
  [ ${#entries[@]} -ne 0 ] || return 0
  for entry in "${entries[@]}"; do
    [[ "$entry" =~ ^Sorvane-([0-9.]+)\.zip$ ]] && version=${BASH_REMATCH[1]}
  done
  [ -n "$version" ] && [ -f "$1/Sorvane.exe" ] && [ -f "$1/SHA256SUMS" ] || return 1
  mapfile -t names < <("$root/release/files.sh" sums "$version" && "$root/release/files.sh" beside "$version")
  for entry in "${entries[@]}"; do
    [[ " ${names[*]} " == *" $entry "* ]] && [ -f "$1/$entry" ] && [ ! -L "$1/$entry" ] || return 1
  done
}
[ ! -d "$out" ] || is_release "$out" ||
  fail "$(printf %q "$out") holds something other than a release; not replacing it"
if [ -n "$(ls -A "$build" 2>/dev/null)" ] &&
  ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt" 2>/dev/null; then
  fail "$(printf %q "$build") holds something other than a build of this checkout; not emptying it"
fi

# Asked on the terminal, not echoed, when a key is named without it: so that
# it never has to be in an exported variable of the caller's shell.
ask_password() {  # what
  if [ -z "$password" ] && [ -t 0 ] && [ -t 2 ]; then
    IFS= read -rs -p "release: $1: " password
    echo >&2
  fi
}
pkcs12=${SORVANE_SIGN_PKCS12:-}
module=${SORVANE_SIGN_PKCS11_MODULE:-}
key=${SORVANE_SIGN_KEY:-}
cert=${SORVANE_SIGN_CERT:-}
signing=
if [ -n "$module$key$cert" ]; then
  [ -z "$pkcs12" ] || fail "both SORVANE_SIGN_PKCS12 and SORVANE_SIGN_PKCS11_MODULE are set; sign from one of them"
  for variable in SORVANE_SIGN_PKCS11_MODULE SORVANE_SIGN_KEY SORVANE_SIGN_CERT; do
    [ -n "${!variable:-}" ] || fail "signing from a token needs SORVANE_SIGN_PKCS11_MODULE, SORVANE_SIGN_KEY and SORVANE_SIGN_CERT; $variable is not set"
  done
  # ssh-agent loads only modules it is told of, by their real path.
  module=$(realpath -e -- "$module" 2>/dev/null) && [ -f "$module" ] && [ -r "$module" ] ||
    fail "cannot read the PKCS#11 module $SORVANE_SIGN_PKCS11_MODULE (SORVANE_SIGN_PKCS11_MODULE)"
  [[ "$key" == pkcs11:* ]] || fail "SORVANE_SIGN_KEY is not a PKCS#11 URI (pkcs11:...)"
  # A PIN inside a URI would be on osslsigncode's command line.
  [[ "$key$cert" != *pin-value=* ]] || fail "a PKCS#11 URI holds pin-value; give the PIN in SORVANE_SIGN_PASSWORD only"
  if [[ "$cert" == pkcs11:* ]]; then
    certificate=(-pkcs11cert "$cert")
  else
    [ -f "$cert" ] && [ -r "$cert" ] || fail "cannot read the certificate file $cert (SORVANE_SIGN_CERT)"
    certificate=(-certs "$cert")
  fi
  ask_password "the token's PIN"
  [ -n "$password" ] || fail "signing from a token needs its PIN: in SORVANE_SIGN_PASSWORD, or typed at a terminal"
  signing=token
elif [ -n "$pkcs12" ] || [ -n "$password" ]; then
  [ -z "$pkcs12" ] || ask_password "the password of $pkcs12"
  [ -n "$pkcs12" ] && [ -n "$password" ] ||
    fail "signing needs both SORVANE_SIGN_PKCS12 and SORVANE_SIGN_PASSWORD; only one is set"
  [ -f "$pkcs12" ] && [ -r "$pkcs12" ] || fail "cannot read the certificate file $pkcs12 (SORVANE_SIGN_PKCS12)"
  signing=pkcs12
fi
# A signature outlives its certificate only with a timestamp.
timestamp=
if [ -n "$signing" ] && [ "$stamp" = yes ]; then
  timestamp=${SORVANE_TIMESTAMP_URL:-}
  [ -n "$timestamp" ] ||
    fail "a signed release needs a timestamp: set SORVANE_TIMESTAMP_URL to an RFC 3161 authority, or give --no-timestamp for this one release"
fi
stage=
private=$(mktemp -d)  # mode 700: logs that may quote the key's name, the agent's socket
agent_pid=
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  rm -rf "$private" ${stage:+"$stage"}
}
trap cleanup EXIT

# The signing tools' failures, as one line each: the first pattern that
# matches the log gives the reason.
sign_failures=(
  'PIN incorrect|CKR_PIN_INCORRECT|the token refused the PIN in SORVANE_SIGN_PASSWORD'
  'Wrong password|[Mm]ac verify|invalid password|the PKCS#12 file refused the password in SORVANE_SIGN_PASSWORD'
  'PIN locked|CKR_PIN_LOCKED|the token is locked: too many wrong PINs'
  'private key was not found|Failed to load private key|no private key at SORVANE_SIGN_KEY in the token'
  'timestamping failed|Failed to get data from|the timestamp authority SORVANE_TIMESTAMP_URL gave no timestamp'
  'Failed to (parse|read)|cannot read the key or the certificate'
)
sign_failure() {  # log: the first reason that matches it
  local row
  for row in "${sign_failures[@]}"; do
    if grep -qE -- "${row%|*}" "$1"; then
      echo "${row##*|}"
      return
    fi
  done
  echo "$(grep -v '^\s*$' "$1" | tail -n 1 | tr -cd '[:print:]')"
}

"$root/scripts/setup.sh" --release >/dev/null 2>&1 ||
  fail "could not install the build tools: run scripts/setup.sh --release as root"

# The key and its PIN or password are tried once before the minutes of the
# build, so that a mistake is told at once. A token counts wrong PINs and
# locks itself: a refused PIN is never tried again.
# (OpenSSL 3.0's pkeyutl crashes on its way out after a refused PIN: the
# subshell's log takes bash's report of that too.)
if [ "$signing" = token ]; then
  (head -c 32 /dev/zero | PKCS11_MODULE_PATH=$module openssl pkeyutl -engine pkcs11 -keyform engine -inkey "$key" \
    -passin fd:3 -sign -out /dev/null 3< <(printf '%s' "$password")) >"$private/check.log" 2>&1 ||
    fail "signing failed: $(sign_failure "$private/check.log")"
elif [ "$signing" = pkcs12 ]; then
  openssl pkcs12 -in "$pkcs12" -noout -passin fd:3 3< <(printf '%s' "$password") >"$private/check.log" 2>&1 ||
    fail "signing failed: $(sign_failure "$private/check.log")"
fi

mkdir -p "$(dirname "$out")" 2>/dev/null || fail "cannot make the folder that is to hold $(printf %q "$out")"

# The commit, when this folder is a checkout of its own (a copy of the files
# inside another checkout's build tree is not), marked when a tracked file
# differs from it. Untracked files are left out: a release or a download
# beside the sources is one. An exported tree (git archive) has no git to
# ask: --commit names its commit.
commit=unknown
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  [ -z "$given_commit" ] || fail "--commit is for an exported tree; this is a git checkout, whose commit git gives"
  commit=$(git -C "$root" rev-parse HEAD)
  [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || commit="$commit-modified"
  : "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
elif [ -n "$given_commit" ]; then
  [[ "$given_commit" =~ ^([0-9a-f]{40}|[0-9a-f]{64})$ ]] ||
    fail "--commit $(printf %q "$given_commit") is not a full commit hash (40 or 64 lowercase hex digits)"
  commit=$given_commit
fi
[[ "${SOURCE_DATE_EPOCH:-}" =~ ^[0-9]+$ ]] ||
  fail "no SOURCE_DATE_EPOCH and no git history to take it from: set SOURCE_DATE_EPOCH to the sources' time"
export SOURCE_DATE_EPOCH
stage=$(mktemp -d "$(dirname "$out")/.$(basename "$out").new.XXXXXX")

# From scratch, with the shipped preset's settings.
rm -rf "$build"
mkdir -p "$build"
{ cmake -S "$root" -B "$build" --preset win32 && cmake --build "$build" --target Sorvane; } >"$build/build.log" 2>&1 ||
  fail "the build failed; see $build/build.log"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
homepage=$(sed -n 's/^CMAKE_PROJECT_HOMEPAGE_URL:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] && [ -n "$homepage" ] || fail "the project() call in CMakeLists.txt names no VERSION or HOMEPAGE_URL"
unsigned=$build/Sorvane.exe

# SHA256SUMS is signed with the key that signed the exe, so that one
# certificate vouches for both: through a private ssh-agent, which holds the
# token's keys (ssh-agent's PKCS#11 support) or the PKCS#12 file's key (read
# from a pipe, never written down). Of the agent's keys, the one whose public
# key is in the exe's signature signs.
sign_sums() {  # folder with Sorvane.exe and SHA256SUMS
  local agent_keys each public found=
  eval "$(ssh-agent -s -a "$private/agent" ${module:+-P "$module"})" >/dev/null &&
    agent_pid=$SSH_AGENT_PID || fail "could not start ssh-agent for signing SHA256SUMS"
  if [ "$signing" = token ]; then
    # ssh-add asks for the PIN through SSH_ASKPASS; release/askpass.sh echoes
    # what it reads on file descriptor 3, which ssh-add passes down to it: a
    # pipe from this shell's printf, a builtin, so no command line holds it.
    SSH_ASKPASS=$root/release/askpass.sh SSH_ASKPASS_REQUIRE=force \
      ssh-add -q -s "$module" 3< <(printf '%s\n' "$password") </dev/null >"$build/ssh-add.log" 2>&1 ||
      fail "ssh-agent could not use the token for SHA256SUMS.sig; see $build/ssh-add.log"
  else
    openssl pkcs12 -in "$pkcs12" -nocerts -nodes -passin fd:3 3< <(printf '%s' "$password") 2>/dev/null |
      ssh-add -q - >"$build/ssh-add.log" 2>&1 ||
      fail "ssh-agent could not take the key of $pkcs12 for SHA256SUMS.sig; see $build/ssh-add.log"
  fi
  osslsigncode extract-signature -pem -in "$1/Sorvane.exe" -out "$private/signature.pem" >/dev/null 2>&1 &&
    openssl pkcs7 -in "$private/signature.pem" -print_certs -out "$private/certificates.pem" 2>/dev/null ||
    fail "cannot read the certificates back from Sorvane.exe's signature"
  csplit -s -z -f "$private/certificate." "$private/certificates.pem" '/BEGIN CERTIFICATE/' '{*}'
  agent_keys=$(ssh-add -L 2>/dev/null | cut -d' ' -f1,2)
  for each in "$private"/certificate.*; do
    public=$(openssl x509 -in "$each" -pubkey -noout 2>/dev/null | ssh-keygen -i -m PKCS8 -f /dev/stdin 2>/dev/null) ||
      continue
    ! grep -qxF -- "$public" <<<"$agent_keys" || found=$public
  done
  [ -n "$found" ] || fail "none of the agent's keys signed Sorvane.exe; SORVANE_SIGN_KEY and SORVANE_SIGN_CERT must name one key"
  printf '%s\n' "$found" >"$private/signer.pub"
  (cd "$1" && ssh-keygen -Y sign -q -f "$private/signer.pub" -n file SHA256SUMS) >"$build/ssh-keygen.log" 2>&1 ||
    fail "could not sign SHA256SUMS; see $build/ssh-keygen.log"
  kill "$agent_pid" && agent_pid=
}

if [ -n "$signing" ]; then
  sign=(osslsigncode sign -h sha256 -n Sorvane -i "$homepage")
  if [ "$signing" = token ]; then
    sign+=(-pkcs11module "$module" "${certificate[@]}" -key "$key")
  else
    sign+=(-pkcs12 "$pkcs12")
  fi
  [ -z "$timestamp" ] || sign+=(-ts "$timestamp")
  "${sign[@]}" -readpass <(printf '%s' "$password") -in "$unsigned" -out "$stage/Sorvane.exe" >"$build/sign.log" 2>&1 ||
    fail "signing failed: $(sign_failure "$build/sign.log")"
  # A signature must be the only thing signing added.
  osslsigncode remove-signature -in "$stage/Sorvane.exe" -out "$build/stripped.exe" >/dev/null 2>&1 &&
    cmp -s "$build/stripped.exe" "$unsigned" || fail "the signed Sorvane.exe is more than the build plus a signature"
else
  cp "$unsigned" "$stage/Sorvane.exe"
fi

# The zip's text files are read on Windows: CRLF line ends.
zipname=Sorvane-$version.zip
record=Sorvane-$version.buildinfo
sbom=Sorvane-$version.cdx.json
crlf() { sed 's/$/\r/'; }
mkdir -p "$build/zip"
"$root/release/note.sh" "$version" "$homepage" "$commit" "$([ -n "$signing" ] && echo signed || echo unsigned)" \
  >"$build/zip/README.txt"
crlf <"$root/LICENSE" >"$build/zip/LICENSE.txt"
"$python" "$root/release/record.py" notices "$build" | crlf >"$build/zip/THIRD-PARTY-NOTICES.txt" &&
  "$python" "$root/release/record.py" buildinfo "$build" "$root" "$version" "$commit" | crlf >"$stage/$record" ||
  fail "could not write the notices or the build record"
"$python" "$root/release/sbom.py" "$build" "$version" "$commit" >"$stage/$sbom" || fail "could not write $sbom"
cp "$stage/Sorvane.exe" "$stage/$record" "$build/zip/"
"$root/release/zip.sh" "$version" "$build/zip" "$stage/$zipname" || fail "could not write $zipname"
mapfile -t summed < <("$root/release/files.sh" sums "$version")
(cd "$stage" && sha256sum "${summed[@]}" >SHA256SUMS)
# Called from an if, not an || list: its own failures still end the run.
if [ -n "$signing" ]; then
  sign_sums "$stage"
fi
password=
chmod 644 "$stage"/*
chmod 755 "$stage"
if [ -z "$signing" ]; then
  echo "unsigned: no key given (SORVANE_SIGN_PKCS11_MODULE or SORVANE_SIGN_PKCS12), so Windows will name the publisher \"Unknown\""
else
  echo "signed: Sorvane.exe and SHA256SUMS, SHA-256, with the key $([ "$signing" = token ] && echo "$key" || echo "of $pkcs12"), $([ -n "$timestamp" ] && echo "timestamped by $timestamp" || echo "NOT timestamped (--no-timestamp)")"
fi

# The old release goes only once the new one is complete. It moves first into
# a folder of this run's own (mktemp: no name that anyone could foresee or
# prepare), is checked there again, where nothing else changes it, and only
# then deleted; should it no longer be a release, it goes back.
old=
if [ -e "$out" ] || [ -L "$out" ]; then
  old=$(mktemp -d "$(dirname "$out")/.$(basename "$out").old.XXXXXX")
  mv -T -- "$out" "$old/release" || fail "cannot move the old release $(printf %q "$out") aside"
  if ! is_release "$old/release"; then
    mv -T -- "$old/release" "$out" && rmdir "$old"
    fail "$(printf %q "$out") changed while the release was made and is no longer a release; not replacing it"
  fi
fi
if ! mv -T -- "$stage" "$out"; then
  [ -z "$old" ] || mv -T -- "$old/release" "$out"
  fail "cannot move the release into $(printf %q "$out")"
fi
[ -z "$old" ] || rm -rf "$old"
echo "release $version (commit $commit) in $out:"
(cd "$out" && ls -l --time-style=+ "${summed[@]}" SHA256SUMS ${signing:+SHA256SUMS.sig} |
  awk '{print "  " $NF ", " $5 " bytes"}')
