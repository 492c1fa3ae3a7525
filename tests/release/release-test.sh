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
    # the other under another umask and time zone, with the same source time,
    # each compiled for real: no compiler launcher, so no cached object.
    epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1700000000)
    rm -rf "$state/repro"
    copy_sources "$state/repro/one" && copy_sources "$state/repro/second/copy" || { echo "FAIL copying"; exit 1; }
    (cd "$state/repro/one" && umask 022 && env -u SORVANE_SIGN_PKCS12 -u SORVANE_SIGN_PASSWORD -u CMAKE_CXX_COMPILER_LAUNCHER \
      SOURCE_DATE_EPOCH=$epoch TZ=UTC scripts/release.sh) >"$state/repro/one.log" 2>&1
    expect "release from the first copy" [ $? -eq 0 ]
    (cd "$state/repro/second/copy" && umask 077 && env -u SORVANE_SIGN_PKCS12 -u SORVANE_SIGN_PASSWORD -u CMAKE_CXX_COMPILER_LAUNCHER \
      SOURCE_DATE_EPOCH=$epoch TZ=Pacific/Auckland scripts/release.sh) >"$state/repro/second.log" 2>&1
    expect "release from the second copy" [ $? -eq 0 ]
    a=$state/repro/one/dist
    b=$state/repro/second/copy/dist
    artefacts=$(ls "$a" 2>/dev/null)
    expect "the release has Sorvane.exe, a zip, a build record and SHA256SUMS ($(tr '\n' ' ' <<<"$artefacts"))" \
      [ "$(grep -cE '^(Sorvane\.exe|Sorvane-[0-9.]+\.(zip|buildinfo)|SHA256SUMS)$' <<<"$artefacts")" -eq 4 ]
    for artefact in $artefacts; do
      expect "$artefact the same from both copies" cmp "$a/$artefact" "$b/$artefact"
    done
    expect "SHA256SUMS checks with sha256sum -c" sums_check "$a"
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
    ;;

  *)
    echo "usage: $0 CHECK STATE-FOLDER" >&2
    exit 2
    ;;
esac
exit $failed
