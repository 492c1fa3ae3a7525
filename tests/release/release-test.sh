#!/usr/bin/env bash
# The release command and the verify command, one check per call:
#
#   release-test.sh CHECK STATE-FOLDER
#
# The fixture `make-signed` makes a throwaway identity in a private temporary
# folder K (identity.sh: a SoftHSM2 token whose key never leaves it, its
# certificate from a throwaway root, a local RFC 3161 authority on 127.0.0.1,
# an impostor's PKCS#12 file), names K in STATE/key-folder, and makes a
# release signed from the token and stamped by that authority into
# STATE/signed; `forget-key` stops the authority and deletes K. Everything
# else the checks make stays under STATE, in the build tree.
set -uo pipefail
check=$1
state=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
release=$root/scripts/release.sh
identity=$root/tests/release/identity.sh
signed=$state/signed
. "$root/tests/release/check.sh"

# The key folder K of the current signed release, made by make-signed.
key_folder() {
  local folder
  folder=$(cat "$state/key-folder" 2>/dev/null) && [ -d "$folder" ] ||
    { echo "FAIL no certificate: the fixture release_signed did not run"; exit 1; }
  echo "$folder"
}

# A copy of the checkout's files as they are, tracked and new, without git:
# what the reproducibility check of the PE32 compares, too.
copy_sources() {  # destination
  mkdir -p "$1"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$1")
}

lines_matching() {  # pattern, file
  grep -cE "$1" "$2"
}
sums_check() {  # release folder
  (cd "$1" && sha256sum --strict --quiet -c SHA256SUMS)
}
zip_holds_exe() {  # release folder
  unzip -p "$1"/Sorvane-*.zip Sorvane.exe | cmp -s - "$1/Sorvane.exe"
}
not_in_tree() {  # text, folder
  ! grep -rqaF -- "$1" "$2"
}

# A release made under strace, each program it starts recorded with its
# command line and environment, for the checks that a secret reached none.
traced_release() {  # trace file, release options...
  local trace=$1
  shift
  unset http_proxy HTTP_PROXY
  strace -f --seccomp-bpf -qq -e trace=execve -v -s 65536 -o "$trace" "$release" "$@"
}
# The record's first process is release.sh itself, given the secret in its
# environment: that it shows there says that the record holds environments.
# Every other process is one the release started.
record_holds_environments() {  # trace, variable=value given to release.sh
  expect "the record of the release's programs holds environments: release.sh's shows ${2%%=*}" \
    grep -qF -- "$2" <(grep "^$(head -n 1 "$1" | cut -d' ' -f1) " "$1")
}
secret_stays() {  # what, secret, trace, release and build folder
  local first programs
  expect "no file of the release or its build tree holds the $1" not_in_tree "$2" "$4"
  first=$(head -n 1 "$3" | cut -d' ' -f1)
  programs=$(grep -v "^$first " "$3" | grep -c 'execve(')
  expect "no command line or environment of the $programs programs the release started holds the $1" \
    not grep -qF -- "$2" <(grep -v "^$first " "$3")
}

# SHA256SUMS lists the release's files in their order, and SHA256SUMS.sig is
# its signature by the exe's key: it verifies against the allowed_signers
# given and against the key taken from the certificate, and not once the
# sums change.
sums_signature() {  # release folder, certificate[, allowed_signers]
  local version listed derived=$state/derived_signers changed=$state/SHA256SUMS.changed
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$(dirname "$1")/build/CMakeCache.txt")
  listed=$(cut -d' ' -f3 "$1/SHA256SUMS" | tr '\n' ' ')
  expect "SHA256SUMS lists the zip, the exe, the record and the SBOM, in that order ($listed)" \
    [ "$listed" = "Sorvane-$version.zip Sorvane.exe Sorvane-$version.buildinfo Sorvane-$version.cdx.json " ]
  [ $# -lt 3 ] || expect "SHA256SUMS.sig verifies against $(basename "$3")" \
    ssh-keygen -Y verify -f "$3" -I sorvane-release -n file -s "$1/SHA256SUMS.sig" <"$1/SHA256SUMS"
  echo "sorvane-release namespaces=\"file\" $(openssl x509 -in "$2" -pubkey -noout | ssh-keygen -i -m PKCS8 -f /dev/stdin)" \
    >"$derived"
  expect "SHA256SUMS.sig verifies against the key in the certificate $(basename "$2")" \
    ssh-keygen -Y verify -f "$derived" -I sorvane-release -n file -s "$1/SHA256SUMS.sig" <"$1/SHA256SUMS"
  { cat "$1/SHA256SUMS" && echo "0000000000000000000000000000000000000000000000000000000000000000  extra.exe"; } >"$changed"
  expect "SHA256SUMS.sig does not verify a changed SHA256SUMS" \
    not ssh-keygen -Y verify -f "$derived" -I sorvane-release -n file -s "$1/SHA256SUMS.sig" <"$changed"
}

case "$check" in
  make-signed)
    mkdir -p "$state"
    [ ! -f "$state/key-folder" ] || [ ! -d "$(cat "$state/key-folder")" ] ||
      "$identity" forget "$(cat "$state/key-folder")"
    keys=$(mktemp -d) || exit 1
    echo "$keys" >"$state/key-folder"
    start=$(date +%s%N)
    "$identity" make "$keys" || { echo "FAIL the throwaway identity"; exit 1; }
    echo "the throwaway identity: $((($(date +%s%N) - start) / 1000000)) ms"
    rm -rf "$signed"
    start=$(date +%s%N)
    (
      . "$keys/token.env"
      # A caller's own variable named "password" must not carry the PIN on.
      export SORVANE_TIMESTAMP_URL SORVANE_SIGN_PASSWORD password="the caller's"
      SORVANE_TIMESTAMP_URL=$(cat "$keys/tsa.url")
      SORVANE_SIGN_PASSWORD=$(cat "$keys/pin")
      traced_release "$keys/release-exec.log" --out "$signed/dist" --build "$signed/build"
    ) || { echo "FAIL signed release"; exit 1; }
    echo "the release signed from the token: $((($(date +%s%N) - start) / 1000000)) ms"
    ;;

  forget-key)
    if [ -f "$state/key-folder" ]; then
      [ ! -d "$(cat "$state/key-folder")" ] || "$identity" forget "$(cat "$state/key-folder")"
      rm -f "$state/key-folder"
    fi
    ;;

  signature)
    keys=$(key_folder) || exit 1
    leaf=$(openssl x509 -in "$keys/publisher.pem" -outform DER | sha256sum | cut -d' ' -f1)
    osslsigncode verify -CAfile "$keys/ca.pem" -TSA-CAfile "$keys/tsa-root.pem" -require-leaf-hash "sha256:$leaf" \
      -in "$signed/dist/Sorvane.exe" >"$state/verify.log" 2>&1
    expect "the signature verifies with the token key's certificate (osslsigncode exit $?)" [ $? -eq 0 ]
    # osslsigncode exits 0 when it cannot check the timestamp: its line says.
    expect "the timestamp verifies against the local authority's root: $(grep -m1 'Timestamp Server Signature' "$state/verify.log")" \
      grep -qx 'Timestamp Server Signature verification: ok' "$state/verify.log"
    expect "signed with SHA-256" grep -q 'Message digest algorithm *: SHA256' "$state/verify.log"
    expect "the signature names Sorvane" grep -q 'Text description: Sorvane$' "$state/verify.log"
    homepage=$(sed -n 's/^CMAKE_PROJECT_HOMEPAGE_URL:STATIC=//p' "$signed/build/CMakeCache.txt")
    expect "the signature carries the project's address ($homepage)" \
      grep -qF "URL description: $homepage" "$state/verify.log"
    expect "SHA256SUMS covers the signed exe" sums_check "$signed/dist"
    expect "the zip holds the signed exe" zip_holds_exe "$signed/dist"
    sums_signature "$signed/dist" "$keys/publisher.pem" "$keys/allowed_signers"
    # The key that signed is the token's, which it generated and never lets out.
    (. "$keys/token.env" && /usr/bin/python3 "$root/tests/release/softhsm-token.py" show "$SORVANE_SIGN_PKCS11_MODULE" \
      sorvane-test "$keys/pin" publisher) >"$state/token-key.txt" 2>&1
    for attribute in 'CKA_LOCAL True' 'CKA_SENSITIVE True' 'CKA_ALWAYS_SENSITIVE True' 'CKA_EXTRACTABLE False' \
      'CKA_NEVER_EXTRACTABLE True'; do
      expect "the token says of its key: $attribute (it says: $(grep -m1 "^${attribute% *} " "$state/token-key.txt"))" \
        grep -qx "$attribute" "$state/token-key.txt"
    done
    # The PIN reaches no file of the release or of its build tree, and no
    # command line or environment of any program the release started.
    record_holds_environments "$keys/release-exec.log" "SORVANE_SIGN_PASSWORD=$(cat "$keys/pin")"
    secret_stays PIN "$(cat "$keys/pin")" "$keys/release-exec.log" "$signed"
    ;;

  pkcs12)
    # An organisation's own authority: a release signed from a PKCS#12 file
    # (the impostor's will do), unstamped by --no-timestamp even though an
    # authority is set. Its SHA256SUMS.sig is by that file's key, which, like
    # the password, reaches no file, command line or environment.
    keys=$(key_folder) || exit 1
    folder=$state/pkcs12
    rm -rf "$folder" && mkdir -p "$folder" || exit 1
    (
      export SORVANE_SIGN_PKCS12=$keys/impostor.p12 SORVANE_SIGN_PASSWORD SORVANE_TIMESTAMP_URL
      SORVANE_SIGN_PASSWORD=$(cat "$keys/password")
      SORVANE_TIMESTAMP_URL=$(cat "$keys/tsa.url")
      traced_release "$keys/pkcs12-exec.log" --out "$folder/dist" --build "$folder/build" --no-timestamp
    ) >"$folder/release.log" 2>&1
    expect "a release signed from a PKCS#12 file (exit $?)" [ $? -eq 0 ]
    expect "the release says that it is not timestamped" grep -q '^signed: .*NOT timestamped (--no-timestamp)' "$folder/release.log"
    leaf=$(openssl x509 -in "$keys/impostor.pem" -outform DER | sha256sum | cut -d' ' -f1)
    osslsigncode verify -CAfile "$keys/ca.pem" -require-leaf-hash "sha256:$leaf" -in "$folder/dist/Sorvane.exe" \
      >"$folder/verify.log" 2>&1
    expect "the signature verifies with the PKCS#12 file's certificate (osslsigncode exit $?)" [ $? -eq 0 ]
    expect "the signature carries no timestamp" not grep -q 'Timestamp time' "$folder/verify.log"
    sums_signature "$folder/dist" "$keys/impostor.pem"
    # The 15th line of the key's PEM lies past the public modulus, in the
    # private exponent and primes.
    key=$(openssl pkcs12 -in "$keys/impostor.p12" -nocerts -nodes -passin "file:$keys/password" 2>/dev/null |
      sed -n '/BEGIN PRIVATE KEY/,$p' | sed -n 15p)
    expect "a line of the private key to look for (${#key} characters)" [ ${#key} -eq 64 ]
    record_holds_environments "$keys/pkcs12-exec.log" "SORVANE_SIGN_PASSWORD=$(cat "$keys/password")"
    secret_stays "private key" "$key" "$keys/pkcs12-exec.log" "$folder"
    secret_stays password "$(cat "$keys/password")" "$keys/pkcs12-exec.log" "$folder"
    ;;

  identity)
    # The committed timestamp roots: each is Debian's own copy from
    # ca-certificates, byte for byte, a root that is a CA and stays valid for
    # a year, and release/identity/README.md lists exactly these, each with
    # its fingerprint and its file there.
    folder=$root/release/identity
    mozilla=/usr/share/ca-certificates/mozilla
    rm -rf "$state/identity" && mkdir -p "$state/identity" || exit 1
    csplit -s -z -f "$state/identity/root." "$folder/tsa-roots.pem" '/-----BEGIN CERTIFICATE-----/' '{*}'
    roots=("$state"/identity/root.*)
    listed=$(grep -cE '^\| `[^`]+\.crt` \| `[0-9A-F]{64}` \|' "$folder/README.md")
    expect "the README's table lists the ${#roots[@]} roots of tsa-roots.pem (it lists $listed)" [ "$listed" -eq ${#roots[@]} ]
    for each in "${roots[@]}"; do
      name=$(openssl x509 -in "$each" -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= //p')
      fingerprint=$(openssl x509 -in "$each" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g')
      file=$(sed -nE "s/^\| \`([^\`]+\.crt)\` \| \`$fingerprint\` \|.*/\1/p" "$folder/README.md")
      expect "$name: the README lists it with its fingerprint ${fingerprint:0:16}... and its file ('$file')" [ -n "$file" ]
      expect "$name: Debian's ca-certificates holds it byte for byte ($mozilla/$file)" \
        cmp <(openssl x509 -in "$each" -outform DER) <(openssl x509 -in "$mozilla/$file" -outform DER 2>/dev/null)
      expect "$name: a CA" grep -q 'CA:TRUE' <(openssl x509 -in "$each" -noout -ext basicConstraints)
      expect "$name: valid for another year" openssl x509 -in "$each" -noout -checkend $((365 * 86400))
    done
    ;;

  notices)
    # The zip carries the licence and the notices of every library that the
    # link map shows in the program.
    zip=$(ls "$signed"/dist/Sorvane-*.zip)
    rm -rf "$state/notices" && mkdir -p "$state/notices"
    unzip -q "$zip" LICENSE.txt THIRD-PARTY-NOTICES.txt -d "$state/notices"
    expect "the zip holds LICENSE.txt, the MIT licence with CRLF line ends" \
      cmp "$state/notices/LICENSE.txt" <(sed 's/$/\r/' "$root/LICENSE")
    expect "LICENSE names the copyright holders" grep -q '^Copyright (c) [0-9]* The Sorvane authors$' "$root/LICENSE"
    notices=$state/notices/THIRD-PARTY-NOTICES.txt
    libraries=$(sed -nE 's|^(/[^ (]+\.a)\(.*|\1|p' "$signed/build/Sorvane.map" | xargs -r -n1 basename | sort -u)
    expect "the link map shows the static libraries ($(tr '\n' ' ' <<<"$libraries"))" [ -n "$libraries" ]
    for library in $libraries; do
      expect "the notices name $library" grep -qF "$library" "$notices"
    done
    for text in 'MinGW-w64' 'GCC RUNTIME LIBRARY EXCEPTION' 'libstdc++' 'libssp'; do
      expect "the notices hold '$text'" grep -qF "$text" "$notices"
    done
    ;;

  signed-pe32)
    "$root/scripts/check-pe.sh" "$signed/dist/Sorvane.exe" pe32 "${SORVANE_MINIMUM_WINDOWS:?CTest sets it}" || failed=1
    # One version: the project's, in the zip's name and in the manifest.
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$signed/build/CMakeCache.txt")
    expect "the zip is named for version $version" [ -f "$signed/dist/Sorvane-$version.zip" ]
    expect "the manifest's assembly version is $version.0" grep -q \
      "name=\"Sorvane.AutoPlay.Settings\" version=\"$version.0\"" \
      <(wrestool -x -t 24 -n 1 --raw "$signed/dist/Sorvane.exe" 2>/dev/null)
    ;;

  strip)
    rm -f "$state/stripped.exe"
    osslsigncode remove-signature -in "$signed/dist/Sorvane.exe" -out "$state/stripped.exe" >/dev/null 2>&1
    expect "the signature can be removed" [ $? -eq 0 ]
    expect "without its signature, the signed exe is the unsigned build byte for byte" \
      cmp "$state/stripped.exe" "$signed/build/Sorvane.exe"
    ;;

  refusals)
    # Options that would have the release command replace what it did not
    # write. Each is refused with one line, and the folders beside it keep
    # every file. CDPATH names a folder with a scripts/ of its own, and the
    # command runs as scripts/release.sh from the checkout, as people type it.
    folder=$state/refusals
    rm -rf "$folder" && mkdir -p "$folder/decoy/scripts" "$folder/user/notes" "$folder/My Downloads" || exit 1
    echo "the user's" >"$folder/user/precious.txt"
    echo "the user's" >"$folder/user/notes/plan.txt"
    for name in SHA256SUMS taxes.pdf holiday.jpg; do echo "the user's" >"$folder/My Downloads/$name"; done
    cp -r "$folder/user" "$folder/user.before" && cp -r "$folder/My Downloads" "$folder/downloads.before"
    ln -s user "$folder/user-link"
    head=$(git -C "$root" rev-parse HEAD)
    tab=$'\t'
    while IFS='|' read -r -a row; do
      name=${row[0]}
      expected=${row[1]}
      (cd "$root" && CDPATH=$folder/decoy exec scripts/release.sh "${row[@]:2}") >"$folder/$name.log" 2>&1
      status=$?
      if [ "$status" -ne 0 ] && [ "$(wc -l <"$folder/$name.log")" -eq 1 ] && grep -qF -- "$expected" "$folder/$name.log"; then
        ok "$name: exit $status, $(cat "$folder/$name.log")"
      else
        bad "$name: expected one line with '$expected' and a non-zero exit, got exit $status:"
        cat "$folder/$name.log"
      fi
      expect "$name: the user's folder is untouched" diff -r "$folder/user.before" "$folder/user"
      expect "$name: the downloads are untouched" diff -r "$folder/downloads.before" "$folder/My Downloads"
      expect "$name: the checkout is untouched" test -e "$root/.git" -a -f "$root/CMakeLists.txt"
    done <<EOF
out-empty|release: error: --out is empty|--out||--build|$folder/build
out-user|holds something other than a release; not replacing it|--out|$folder/user|--build|$folder/build
out-downloads|holds something other than a release; not replacing it|--out|$folder/My Downloads|--build|$folder/build
out-checkout|holds this checkout; not replacing it|--out|.|--build|$folder/build
out-last|usage: |--build|$folder/build|--out
build-empty|release: error: --build is empty|--build||--out|$folder/out
build-user|holds something other than a build of this checkout|--build|$folder/user|--out|$folder/out
build-checkout|holds this checkout|--build|..|--out|$folder/out
overlap|--out and --build overlap|--out|$folder/out|--build|$folder/out/build
out-root|holds this checkout; not replacing it|--out|/|--build|$folder/build
out-link|is a symbolic link; name the folder itself|--out|$folder/user-link/|--build|$folder/build
build-link|is a symbolic link; name the folder itself|--build|$folder/user-link|--out|$folder/out
commit-in-checkout|--commit is for an exported tree; this is a git checkout|--commit|$head|--out|$folder/out|--build|$folder/build
build-control|which CMake or the shell would read as syntax|--build|$folder/a${tab}b|--out|$folder/out
out-semicolon|which CMake or the shell would read as syntax|--out|$folder/a;b|--build|$folder/build
EOF
    ;;

  refused)
    # A signing that cannot succeed says why in one line, leaves the previous
    # release as it was, or no release where there was none, and nothing
    # half-written beside it. A wrong PIN or password is told before the
    # build; a timestamp authority that does not answer, after it.
    keys=$(key_folder) || exit 1
    from_token() {
      . "$keys/token.env"
      export SORVANE_SIGN_PASSWORD SORVANE_TIMESTAMP_URL
      SORVANE_SIGN_PASSWORD=$(cat "$keys/pin")
      SORVANE_TIMESTAMP_URL=$(cat "$keys/tsa.url")
    }
    from_pkcs12() {
      export SORVANE_SIGN_PKCS12=$keys/impostor.p12 SORVANE_SIGN_PASSWORD SORVANE_TIMESTAMP_URL
      SORVANE_SIGN_PASSWORD=$(cat "$keys/password")
      SORVANE_TIMESTAMP_URL=$(cat "$keys/tsa.url")
    }
    while IFS='|' read -r name previous expected setting; do
      out=$state/refused/$name/dist
      rm -rf "$state/refused/$name" && mkdir -p "$(dirname "$out")" || exit 1
      [ "$previous" = none ] || cp -r "$signed/dist" "$out"
      (
        unset SORVANE_SIGN_PKCS12 SORVANE_SIGN_PASSWORD SORVANE_TIMESTAMP_URL
        unset SORVANE_SIGN_PKCS11_MODULE SORVANE_SIGN_KEY SORVANE_SIGN_CERT
        eval "$setting"
        exec "$release" --out "$out" --build "$state/refused/$name/build"
      ) >"$state/refused/$name.log" 2>&1
      status=$?
      if [ "$status" -ne 0 ] && [ "$(wc -l <"$state/refused/$name.log")" -eq 1 ] &&
        grep -qF "release: error: $expected" "$state/refused/$name.log"; then
        ok "$name: exit $status, $(cat "$state/refused/$name.log")"
      else
        bad "$name: expected one line 'release: error: $expected...' and a non-zero exit, got exit $status:"
        cat "$state/refused/$name.log"
      fi
      if [ "$previous" = none ]; then
        expect "$name: no release is left behind" [ ! -e "$out" ]
      else
        expect "$name: the previous release is untouched" diff -r "$signed/dist" "$out"
      fi
      leftovers=$(find "$(dirname "$out")" -mindepth 1 -maxdepth 1 -name '.dist.*')
      expect "$name: nothing half-written beside it" [ -z "$leftovers" ]
    done <<'EOF'
wrong-pin|none|signing failed: the token refused the PIN in SORVANE_SIGN_PASSWORD|from_token; SORVANE_SIGN_PASSWORD=not-the-pin
wrong-pin-over-a-release|kept|signing failed: the token refused the PIN in SORVANE_SIGN_PASSWORD|from_token; SORVANE_SIGN_PASSWORD=not-the-pin
no-pin|kept|signing from a token needs its PIN: in SORVANE_SIGN_PASSWORD, or typed at a terminal|from_token; unset SORVANE_SIGN_PASSWORD
pin-in-uri|kept|a PKCS#11 URI holds pin-value|from_token; SORVANE_SIGN_KEY="$SORVANE_SIGN_KEY;pin-value=$SORVANE_SIGN_PASSWORD"
no-key-uri|kept|signing from a token needs SORVANE_SIGN_PKCS11_MODULE, SORVANE_SIGN_KEY and SORVANE_SIGN_CERT; SORVANE_SIGN_KEY is not set|from_token; unset SORVANE_SIGN_KEY
token-and-pkcs12|kept|both SORVANE_SIGN_PKCS12 and SORVANE_SIGN_PKCS11_MODULE are set|from_token; export SORVANE_SIGN_PKCS12=$keys/impostor.p12
no-timestamp-url|kept|a signed release needs a timestamp|from_token; unset SORVANE_TIMESTAMP_URL
authority-down|none|signing failed: the timestamp authority SORVANE_TIMESTAMP_URL gave no timestamp|from_token; SORVANE_TIMESTAMP_URL=http://127.0.0.1:1/
wrong-password|kept|signing failed: the PKCS#12 file refused the password in SORVANE_SIGN_PASSWORD|from_pkcs12; SORVANE_SIGN_PASSWORD=not-the-password
missing-certificate|kept|cannot read the certificate file|from_pkcs12; SORVANE_SIGN_PKCS12=$keys/absent.p12
no-password|kept|signing needs both SORVANE_SIGN_PKCS12 and SORVANE_SIGN_PASSWORD|from_pkcs12; unset SORVANE_SIGN_PASSWORD
EOF
    # Without SORVANE_SIGN_PASSWORD, at a terminal, the PIN is asked for, and
    # what is typed is what the token is given: a wrong one is refused before
    # the build. The terminal is a pseudo-terminal that types once the prompt
    # has been shown.
    (
      unset SORVANE_SIGN_PKCS12 SORVANE_TIMESTAMP_URL
      from_token
      unset SORVANE_SIGN_PASSWORD
      /usr/bin/python3 - "$release" --out "$state/refused/asked/dist" --build "$state/refused/asked/build" <<'PY'
import os, pty, subprocess, sys
main, terminal = pty.openpty()
child = subprocess.Popen(sys.argv[1:], stdin=terminal, stdout=terminal, stderr=terminal, start_new_session=True)
os.close(terminal)
shown = b""
typed = False
while True:
    try:
        chunk = os.read(main, 4096)
    except OSError:  # the child closed the terminal
        break
    if not chunk:
        break
    shown += chunk
    if not typed and shown.endswith(b"PIN: "):
        os.write(main, b"not-the-pin\n")
        typed = True
sys.stdout.write(shown.decode("utf-8", "replace"))
sys.exit(child.wait())
PY
    ) >"$state/refused/asked.log" 2>&1
    status=$?
    expect "no PIN given, at a terminal: release.sh asks for it" grep -q "^release: the token's PIN: " "$state/refused/asked.log"
    expect "the PIN typed there is the one the token refuses (exit $status)" grep -q \
      "release: error: signing failed: the token refused the PIN in SORVANE_SIGN_PASSWORD" "$state/refused/asked.log"
    ;;

  reproducible)
    # Two copies in folders of different names and depths, released one after
    # the other under another umask and time zone, with the same source time,
    # each compiled for real: no compiler launcher, so no cached object. The
    # second's path holds a space, a comma, % and a quote, which tools that
    # read a path as a list or a pattern (ld's -Map) would break on. The
    # copies have no git of their own, as an export has not: --commit names
    # the commit they were copied from.
    epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1700000000)
    commit=$(git -C "$root" rev-parse HEAD)
    unset_signing=(-u SORVANE_SIGN_PKCS12 -u SORVANE_SIGN_PASSWORD -u SORVANE_SIGN_PKCS11_MODULE -u SORVANE_SIGN_KEY
      -u SORVANE_SIGN_CERT -u SORVANE_TIMESTAMP_URL)
    rm -rf "$state/repro"
    copy_sources "$state/repro/one" && copy_sources "$state/repro/second, 100% it's/copy" || { echo "FAIL copying"; exit 1; }
    (cd "$state/repro/one" && umask 022 && env "${unset_signing[@]}" -u CMAKE_CXX_COMPILER_LAUNCHER \
      SOURCE_DATE_EPOCH=$epoch TZ=UTC scripts/release.sh --commit "$commit") >"$state/repro/one.log" 2>&1
    expect "release from the first copy" [ $? -eq 0 ]
    (cd "$state/repro/second, 100% it's/copy" && umask 077 && env "${unset_signing[@]}" -u CMAKE_CXX_COMPILER_LAUNCHER \
      SOURCE_DATE_EPOCH=$epoch TZ=Pacific/Auckland scripts/release.sh --commit "$commit") >"$state/repro/second.log" 2>&1
    expect "release from the second copy" [ $? -eq 0 ]
    a=$state/repro/one/dist
    b="$state/repro/second, 100% it's/copy/dist"
    artefacts=$(ls "$a" 2>/dev/null)
    expect "the release has Sorvane.exe, a zip, a build record, an SBOM and SHA256SUMS ($(tr '\n' ' ' <<<"$artefacts"))" \
      [ "$(grep -cE '^(Sorvane\.exe|Sorvane-[0-9.]+\.(zip|buildinfo|cdx\.json)|SHA256SUMS)$' <<<"$artefacts")" -eq 5 ]
    for artefact in $artefacts; do
      expect "$artefact the same from both copies" cmp "$a/$artefact" "$b/$artefact"
    done
    expect "SHA256SUMS checks with sha256sum -c" sums_check "$a"
    expect "README.txt names the commit given with --commit" \
      grep -qx "Built from commit $commit."$'\r' <(unzip -p "$a"/Sorvane-*.zip README.txt)
    expect "the build record names it" grep -qx "Commit: $commit"$'\r' "$a"/Sorvane-*.buildinfo
    record=$(basename "$a"/Sorvane-*.buildinfo)
    listing=$(unzip -Zl "$a"/Sorvane-*.zip | awk '/^-/ {print $1, $5, $NF}' | tr '\n' ' ')
    expect "zip entries in order, mode 644, no extra fields ($listing)" [ "$listing" = \
      "-rw-r--r-- b- Sorvane.exe -rw-r--r-- t- README.txt -rw-r--r-- t- LICENSE.txt -rw-r--r-- t- THIRD-PARTY-NOTICES.txt -rw-r--r-- t- $record " ]
    for text in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt "$record"; do
      unzip -p "$a"/Sorvane-*.zip "$text" >"$state/repro/text"
      expect "$text has CRLF line ends only" \
        [ "$(grep -c $'\r$' "$state/repro/text")" -eq "$(wc -l <"$state/repro/text")" ]
    done
    ;;

  unsigned)
    # The releases of the reproducibility check were made without a certificate.
    for log in "$state/repro/one.log" "$state/repro/second.log"; do
      expect "$(basename "$log" .log): one line says the release is unsigned" \
        [ "$(lines_matching '^unsigned: ' "$log")" -eq 1 ]
      expect "$(basename "$log" .log): no other line mentions it" [ "$(grep -ci unsigned "$log")" -eq 1 ]
    done
    rm -f "$state/repro/none"
    expect "the unsigned exe carries no signature" \
      not osslsigncode extract-signature -in "$state/repro/one/dist/Sorvane.exe" -out "$state/repro/none"
    expect "an unsigned release has no SHA256SUMS.sig" [ ! -e "$state/repro/one/dist/SHA256SUMS.sig" ]
    ;;

  *)
    echo "usage: $0 CHECK STATE-FOLDER" >&2
    exit 2
    ;;
esac
exit $failed
