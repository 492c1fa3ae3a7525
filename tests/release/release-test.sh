#!/usr/bin/env bash
# The release command and the verify command, one check per call:
#
#   release-test.sh CHECK STATE-FOLDER
#
# The fixture `make-signed` makes a throwaway code-signing certificate in a
# private temporary folder and a signed release from this checkout into
# STATE/signed; `forget-key` deletes the certificate and its key. Everything
# else the checks make stays under STATE, in the build tree.
set -uo pipefail
check=$1
state=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
release=$root/scripts/release.sh
verify=$root/scripts/verify-release.sh
signed=$state/signed
failed=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failed=1; }
expect() {  # description, command...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

# The key folder of the current signed release, made by make-signed.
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
not() { ! "$@" >/dev/null 2>&1; }

case "$check" in
  make-signed)
    mkdir -p "$state"
    [ ! -f "$state/key-folder" ] || rm -rf "$(cat "$state/key-folder")"
    keys=$(mktemp -d) || exit 1
    echo "$keys" >"$state/key-folder"
    openssl rand -hex 16 >"$keys/password"
    # The publisher's, and an impostor's that is just as valid.
    for who in publisher impostor; do
      openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -keyout "$keys/$who-key.pem" \
        -out "$keys/$who.pem" -subj "/CN=Sorvane test $who" -addext "extendedKeyUsage=codeSigning" 2>/dev/null &&
        openssl pkcs12 -export -inkey "$keys/$who-key.pem" -in "$keys/$who.pem" -out "$keys/$who.p12" \
          -passout "file:$keys/password" || { echo "FAIL throwaway certificate"; exit 1; }
    done
    rm -rf "$signed"
    SORVANE_SIGN_PKCS12=$keys/publisher.p12 SORVANE_SIGN_PASSWORD=$(cat "$keys/password") \
      "$release" --out "$signed/dist" --build "$signed/build" || { echo "FAIL signed release"; exit 1; }
    ;;

  forget-key)
    if [ -f "$state/key-folder" ]; then
      rm -rf "$(cat "$state/key-folder")"
      rm -f "$state/key-folder"
    fi
    ;;

  signature)
    keys=$(key_folder) || exit 1
    osslsigncode verify -CAfile "$keys/publisher.pem" -in "$signed/dist/Sorvane.exe" >"$state/verify.log" 2>&1
    expect "the signature verifies with the publisher's certificate" [ $? -eq 0 ]
    expect "signed with SHA-256" grep -q 'Message digest algorithm *: SHA256' "$state/verify.log"
    expect "the signature names Sorvane" grep -q 'Text description: Sorvane$' "$state/verify.log"
    homepage=$(sed -n 's/^CMAKE_PROJECT_HOMEPAGE_URL:STATIC=//p' "$signed/build/CMakeCache.txt")
    expect "the signature carries the project's address ($homepage)" \
      grep -qF "URL description: $homepage" "$state/verify.log"
    expect "SHA256SUMS covers the signed exe" sums_check "$signed/dist"
    expect "the zip holds the signed exe" zip_holds_exe "$signed/dist"
    # Neither the password nor the key reaches the build folder, a log or
    # an artefact.
    expect "no file of the release holds the password" not_in_tree "$(cat "$keys/password")" "$signed"
    expect "no file of the release holds the key" not_in_tree "$(sed -n 2p "$keys/publisher-key.pem")" "$signed"
    ;;

  signed-pe32)
    "$root/scripts/check-pe.sh" "$signed/dist/Sorvane.exe" pe32 || failed=1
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

  verify)
    keys=$(key_folder) || exit 1
    "$verify" --cert "$keys/publisher.pem" --build "$state/verify" "$signed/dist" | tee "$state/verify-release.log"
    expect "the verify command accepts the signed release" [ "${PIPESTATUS[0]}" -eq 0 ]
    for passed in checksums archive signature rebuild; do
      expect "verify reports the $passed check as passed" grep -q "^ok   $passed: " "$state/verify-release.log"
    done
    expect "verify reports on the commit" grep -qE '^(ok|--)   commit: ' "$state/verify-release.log"
    ;;

  tampered)
    # Each case: the change made to a copy of the signed release, and the
    # check that must catch it first, in verify's one FAIL line.
    keys=$(key_folder) || exit 1
    zipname=$(basename "$signed"/dist/Sorvane-*.zip)
    change_byte() {  # file: one byte in the middle of the code, made different
      local offset=5000 old
      old=$(od -An -tu1 -j $offset -N1 "$1" | tr -d ' ')
      printf "\\$(printf '%03o' $(((old + 1) % 256)))" | dd of="$1" bs=1 seek=$offset conv=notrunc status=none
    }
    resum() { (cd "$1" && sha256sum "$zipname" Sorvane.exe >SHA256SUMS); }
    rezip() { (cd "$1" && rm -rf z && mkdir z && unzip -q "$zipname" -d z && cp Sorvane.exe z/ &&
      rm "$zipname" && (cd z && zip -q -X "../$zipname" Sorvane.exe README.txt) && rm -rf z); }
    exe_byte() { change_byte "$1/Sorvane.exe"; }
    zip_byte() { change_byte "$1/$zipname"; }
    exe_byte_consistent() { change_byte "$1/Sorvane.exe" && rezip "$1" && resum "$1"; }
    exe_unsigned() {
      osslsigncode remove-signature -in "$1/Sorvane.exe" -out "$1/plain.exe" >/dev/null &&
        mv "$1/plain.exe" "$1/Sorvane.exe" && rezip "$1" && resum "$1"
    }
    exe_not_in_zip() { change_byte "$1/Sorvane.exe" && resum "$1"; }
    exe_other_signer() {
      osslsigncode remove-signature -in "$1/Sorvane.exe" -out "$1/plain.exe" >/dev/null &&
        osslsigncode sign -pkcs12 "$keys/impostor.p12" -readpass "$keys/password" -h sha256 -n Sorvane \
          -in "$1/plain.exe" -out "$1/Sorvane.exe.new" >/dev/null && mv "$1/Sorvane.exe.new" "$1/Sorvane.exe" &&
        rm "$1/plain.exe" && rezip "$1" && resum "$1"
    }
    while read -r change expected; do
      case_dir=$state/tampered/$change
      rm -rf "$case_dir" && mkdir -p "$state/tampered" && cp -r "$signed/dist" "$case_dir"
      "$change" "$case_dir" || { bad "$change: could not make the change"; continue; }
      "$verify" --cert "$keys/publisher.pem" --build "$state/tampered/build" "$case_dir" >"$case_dir.log" 2>&1
      status=$?
      fails=$(lines_matching '^FAIL' "$case_dir.log")
      if [ "$status" -ne 0 ] && [ "$fails" -eq 1 ] && grep -qE "^FAIL $expected" "$case_dir.log"; then
        ok "$change: $(grep '^FAIL' "$case_dir.log")"
      else
        bad "$change: expected exit 1 and one line 'FAIL $expected...', got exit $status:"
        cat "$case_dir.log"
      fi
    done <<EOF
exe_byte checksums: Sorvane.exe does not match
zip_byte checksums: $zipname does not match
exe_not_in_zip archive: the Sorvane.exe in $zipname is not
exe_byte_consistent signature: Sorvane.exe's signature does not verify
exe_unsigned signature: Sorvane.exe is not signed
exe_other_signer signature: Sorvane.exe is signed, but not with the publisher's certificate
EOF
    ;;

  refused)
    # A signing that cannot succeed leaves the previous release as it was and
    # says why in one line.
    keys=$(key_folder) || exit 1
    while IFS='|' read -r name pkcs12 password; do
      out=$state/refused/$name/dist
      rm -rf "$state/refused/$name" && mkdir -p "$(dirname "$out")" && cp -r "$signed/dist" "$out"
      (
        unset SORVANE_SIGN_PKCS12 SORVANE_SIGN_PASSWORD
        [ -z "$pkcs12" ] || export SORVANE_SIGN_PKCS12=$pkcs12
        [ -z "$password" ] || export SORVANE_SIGN_PASSWORD=$password
        exec "$release" --out "$out" --build "$state/refused/$name/build"
      ) >"$state/refused/$name.log" 2>&1
      status=$?
      if [ "$status" -ne 0 ] && [ "$(wc -l <"$state/refused/$name.log")" -eq 1 ] &&
        grep -q '^release: error: ' "$state/refused/$name.log"; then
        ok "$name: exit $status, $(cat "$state/refused/$name.log")"
      else
        bad "$name: expected one 'release: error:' line and a non-zero exit, got exit $status:"
        cat "$state/refused/$name.log"
      fi
      expect "$name: the previous release is untouched" diff -r "$signed/dist" "$out"
      leftovers=$(find "$(dirname "$out")" -mindepth 1 -maxdepth 1 -name '.dist.*')
      expect "$name: nothing half-written beside it" [ -z "$leftovers" ]
    done <<EOF
wrong-password|$keys/publisher.p12|not-the-password
missing-certificate|$keys/absent.p12|$(cat "$keys/password")
no-password|$keys/publisher.p12|
EOF
    ;;

  reproducible)
    # Two copies in folders of different names and depths, released one after
    # the other under another umask and time zone, with the same source time.
    epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1700000000)
    rm -rf "$state/repro"
    copy_sources "$state/repro/one" && copy_sources "$state/repro/second/copy" || { echo "FAIL copying"; exit 1; }
    (cd "$state/repro/one" && umask 022 && env -u SORVANE_SIGN_PKCS12 -u SORVANE_SIGN_PASSWORD \
      SOURCE_DATE_EPOCH=$epoch TZ=UTC scripts/release.sh) >"$state/repro/one.log" 2>&1
    expect "release from the first copy" [ $? -eq 0 ]
    (cd "$state/repro/second/copy" && umask 077 && env -u SORVANE_SIGN_PKCS12 -u SORVANE_SIGN_PASSWORD \
      SOURCE_DATE_EPOCH=$epoch TZ=Pacific/Auckland scripts/release.sh) >"$state/repro/second.log" 2>&1
    expect "release from the second copy" [ $? -eq 0 ]
    a=$state/repro/one/dist
    b=$state/repro/second/copy/dist
    artefacts=$(ls "$a" 2>/dev/null)
    expect "the release has Sorvane.exe, a zip and SHA256SUMS ($(tr '\n' ' ' <<<"$artefacts"))" \
      [ "$(grep -cE '^(Sorvane\.exe|Sorvane-[0-9.]+\.zip|SHA256SUMS)$' <<<"$artefacts")" -eq 3 ]
    for artefact in $artefacts; do
      expect "$artefact the same from both copies" cmp "$a/$artefact" "$b/$artefact"
    done
    expect "SHA256SUMS checks with sha256sum -c" sums_check "$a"
    expect "zip entries Sorvane.exe then README.txt, mode 644, no extra fields" \
      [ "$(unzip -Zl "$a"/Sorvane-*.zip | awk '/^-/ {print $1, $5, $NF}' | tr '\n' ' ')" = \
      "-rw-r--r-- b- Sorvane.exe -rw-r--r-- t- README.txt " ]
    unzip -p "$a"/Sorvane-*.zip README.txt >"$state/repro/note"
    expect "README.txt has CRLF line ends only" \
      [ "$(grep -c $'\r$' "$state/repro/note")" -eq "$(wc -l <"$state/repro/note")" ]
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
    ;;

  *)
    echo "usage: $0 CHECK STATE-FOLDER" >&2
    exit 2
    ;;
esac
exit $failed
