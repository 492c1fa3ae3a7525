#!/usr/bin/env bash
# The verify command (scripts/verify-release.sh) against the signed test
# release of the fixture release_signed, one check per call:
#
#   verify-test.sh CHECK STATE-FOLDER
#
#   genuine   the signed, stamped release verifies with the test identity
#             (exit 0), from a fresh rebuild in a private folder whose path
#             holds a space, a comma, % and a quote, and says when and by whom
#             it was stamped; files beside the release are named; the
#             checkout, the download, apt's sources and the installed
#             packages are as they were. Its rebuild is the fixture
#             verify_rebuilt, which the other checks start from
#   hostile   one table of hostile downloads, each with its exit status and
#             the check that refuses it (1) or could not make it (3)
#   mistakes  a CRLF SHA256SUMS and a DER certificate are answered, not
#             refused; a mistyped option is a usage error (2)
#   fuzz      seeded mutations fed to each reader of the download
#
# The fixture's key folder (STATE/key-folder) holds the test identity. Each
# download is a copy made in a private temporary folder outside the checkout,
# since verify refuses one inside it; verify's own folders stay under STATE.
# The project's published main is this checkout's HEAD: the test release is
# built from it.
set -uo pipefail
check=$1
state=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
verify=$root/scripts/verify-release.sh
signed=$state/signed/dist
. "$here/check.sh"

keys=$(cat "$state/key-folder" 2>/dev/null) && [ -d "$keys" ] ||
  { echo "FAIL no test identity: the fixture release_signed did not run"; exit 1; }
private=$(mktemp -d) || { echo "FAIL no private folder"; exit 1; }
trap 'rm -rf "$private"' EXIT
identity=(--trusted-ref HEAD --cert "$keys/publisher.pem" --tsa-root "$keys/tsa-root.pem")
# The fresh rebuild of the genuine check; the others start from a copy of it.
rebuilt="$state/verify genuine, 100% it's"
from_rebuild() {  # folder: verify's private folder, holding the genuine check's rebuild
  rm -rf "$1" && cp -a "$rebuilt" "$1"
}

# What a verify may not change: the checkout (its build tree aside, where
# verify's private folder and the compiler cache are) and the download.
checkout_state() {
  git -C "$root" status --porcelain=v1 --untracked-files=all --ignored | grep -v '^!! "\?build/'
  git -C "$root" rev-parse HEAD
}
download_state() {  # folder
  (cd "$1" && find . -printf '%p %s %m %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
# What installing a package would change: apt's sources, the architectures
# and every installed package's version.
packages_state() {
  find /etc/apt -type f -exec sha256sum {} + | sort
  dpkg --print-foreign-architectures
  dpkg-query -W -f '${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n'
}
no_control_characters() {  # log: nothing from the input reaches the terminal raw, C1 included
  not grep -qP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$1"
}

case "$check" in
  genuine)
    copy=$private/download
    cp -r "$signed" "$copy" || exit 1
    # Beside the release, what would change what Windows loads with it.
    touch "$copy/UxTheme.dll" "$copy/Sorvane.exe.manifest" && mkdir "$copy/Sorvane.exe.local" || exit 1
    rm -rf "$rebuilt"
    before_checkout=$(checkout_state)
    before_download=$(download_state "$copy")
    before_packages=$(packages_state)
    start=$(date +%s%N)
    "$verify" "${identity[@]}" --build "$rebuilt" "$copy" >"$private/verify.log" 2>&1
    status=$?
    seconds=$((($(date +%s%N) - start) / 1000000))
    cat "$private/verify.log"
    echo "-- verify took $seconds ms"
    expect "the signed, stamped release verifies (exit 0, got $status)" [ "$status" -eq 0 ]
    for passed in sums-signature checksums archive record commit timestamp signature toolchain rebuild zip sbom; do
      expect "verify reports the $passed check as passed" grep -q "^ok   $passed: " "$private/verify.log"
    done
    expect "the rebuild was made afresh, not used again" not grep -q "used again" "$private/verify.log"
    expect "verify names the trusted ref" grep -qE "^ok   commit: [0-9a-f]{40}, in the project's published history \('HEAD', at " \
      "$private/verify.log"
    expect "verify names the three files beside the release" grep -qE \
      "^--   input: the release folder also holds 'Sorvane.exe.local', 'Sorvane.exe.manifest', 'UxTheme.dll', not part of the release" \
      "$private/verify.log"
    expect "the rebuild, as root, left apt's sources and the installed packages as they were" \
      [ "$before_packages" = "$(packages_state)" ]
    authority=$(openssl x509 -in "$keys/tsa-signer.pem" -noout -subject | sed -n 's/.*CN *= *//p')
    expect "verify prints the timestamp's time and its authority ($authority)" grep -qE \
      "^ok   timestamp: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC, by CN=$authority " "$private/verify.log"
    expect "the checkout is as it was" [ "$before_checkout" = "$(checkout_state)" ]
    expect "the download is as it was" [ "$before_download" = "$(download_state "$copy")" ]
    ;;

  hostile)
    # Downloads made by someone else, each from a copy of the signed release:
    # the change, the exit status it must give (1: refused, 3: could not be
    # checked here) and verify's one last line, FAIL or STOP, naming the
    # check. The attacker here also holds a sums key that the test trusts
    # (--sums-signers), so that each change reaches the check it is aimed
    # at; the rows on the sums' signature take that trust away.
    zipname=$(basename "$signed"/Sorvane-*.zip)
    version=${zipname#Sorvane-}
    version=${version%.zip}
    record=Sorvane-$version.buildinfo
    ssh-keygen -q -t ed25519 -N '' -C attacker -f "$private/sums-key" || exit 1
    echo "sorvane-release namespaces=\"file\" $(cut -d' ' -f1,2 "$private/sums-key.pub")" >"$private/allowed_signers"
    ssh-keygen -q -t ed25519 -N '' -C other -f "$private/other-key" || exit 1
    cat "$keys/tsa-signer.pem" "$keys/tsa-root.pem" >"$private/tsa-chain.pem"
    cat "$keys/other-tsa-signer.pem" "$keys/other-tsa-root.pem" >"$private/other-tsa-chain.pem"
    hostile=(/usr/bin/python3 "$here/hostile.py")

    sign_sums() {  # folder: SHA256SUMS signed with the attacker's key
      (cd "$1" && rm -f SHA256SUMS.sig && ssh-keygen -q -Y sign -f "$private/sums-key" -n file SHA256SUMS 2>/dev/null)
    }
    release_files() { "$root/release/files.sh" "$1" "$version"; }
    resum() {  # folder: SHA256SUMS of the release's files there, in the release's order, signed
      local files
      mapfile -t files < <(release_files sums)
      (cd "$1" && for file in "${files[@]}"; do [ ! -f "$file" ] || sha256sum "$file"; done >SHA256SUMS) &&
        sign_sums "$1"
    }
    change_byte() {  # file: one byte in the middle, made different
      local offset=5000 old
      old=$(od -An -tu1 -j $offset -N1 "$1" | tr -d ' ')
      printf "\\$(printf '%03o' $(((old + 1) % 256)))" | dd of="$1" bs=1 seek=$offset conv=notrunc status=none
    }
    unpack() { (cd "$1" && rm -rf z && mkdir z && unzip -q "$zipname" -d z); }
    repack() {  # folder, entry names...: the zip again from z/, then the sums
      local folder=$1
      shift
      (cd "$folder" && rm "$zipname" && (cd z && zip -q -X "../$zipname" "$@") && rm -rf z) && resum "$folder"
    }
    entries() { unzip -Z1 "$1/$zipname"; }
    rezip() {  # folder: the zip again with the release's zip step, with the exe and the record beside it
      unpack "$1" && cp "$1/Sorvane.exe" "$1/$record" "$1/z/" && rm "$1/$zipname" &&
        SOURCE_DATE_EPOCH=$(sed -n 's/^Source-Date-Epoch: \([0-9]*\)\r$/\1/p' "$1/$record") \
          "$root/release/zip.sh" "$version" "$1/z" "$1/$zipname" && rm -rf "$1/z" && resum "$1"
    }
    on_zip() {  # folder, hostile.py action, arguments...: the zip changed at the byte level
      local folder=$1
      shift
      "${hostile[@]}" "$1" "$folder/$zipname" "${@:2}" && resum "$folder"
    }
    on_signature() {  # folder, hostile.py action, arguments...: the exe's signature changed
      local folder=$1
      shift
      "${hostile[@]}" "$1" "$folder/Sorvane.exe" "${@:2}" && rezip "$folder"
    }
    stamp() {  # folder, chain, key, time: the exe's timestamp replaced by one of that authority and time
      "${hostile[@]}" strip-timestamp "$1/Sorvane.exe" &&
        osslsigncode add -TSA-certs "$2" -TSA-key "$3" -TSA-time "$4" -in "$1/Sorvane.exe" -out "$1/stamped.exe" \
          >/dev/null && mv "$1/stamped.exe" "$1/Sorvane.exe" && rezip "$1"
    }
    token_sign() {  # in, out, osslsigncode options...: signed with the publisher's token key
      (
        # shellcheck disable=SC1091
        . "$keys/token.env" &&
          osslsigncode sign -pkcs11module "$SORVANE_SIGN_PKCS11_MODULE" -key "$SORVANE_SIGN_KEY" \
            -certs "$keys/publisher.pem" -readpass "$keys/pin" -h sha256 -n Sorvane "${@:3}" -in "$1" -out "$2" >/dev/null
      )
    }
    resign() {  # folder: Sorvane.exe signed anew with the publisher's key, and stamped
      osslsigncode remove-signature -in "$1/Sorvane.exe" -out "$1/plain.exe" >/dev/null &&
        token_sign "$1/plain.exe" "$1/Sorvane.exe.new" \
          -TSA-certs "$private/tsa-chain.pem" -TSA-key "$keys/tsa-signer-key.pem" -TSA-time "$(date +%s)" &&
        mv "$1/Sorvane.exe.new" "$1/Sorvane.exe" && rm "$1/plain.exe" && rezip "$1"
    }
    edit_record() {  # folder, sed script: the record beside the exe and in the zip
      sed -i "$2" "$1/$record" && rezip "$1"
    }
    epoch_of() { date -d "$(openssl x509 -in "$keys/publisher.pem" -noout "-$1" | cut -d= -f2)" +%s; }

    exe_byte() { change_byte "$1/Sorvane.exe"; }
    zip_byte() { change_byte "$1/$zipname"; }
    exe_is_device() { ln -sf /dev/zero "$1/Sorvane.exe"; }
    sums_stdin() { echo "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  -" >>"$1/SHA256SUMS" && sign_sums "$1"; }
    sums_dev_zero() { echo "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  /dev/zero" >>"$1/SHA256SUMS" && sign_sums "$1"; }
    # A line that, printed raw, returns to the line's start, draws an all-ok
    # transcript and hides whatever follows; and a C1 CSI, which a UTF-8
    # terminal takes as the same escape.
    sums_terminal_codes() { printf '# \r\033[2Kok   checksums\033[8m\n' >>"$1/SHA256SUMS" && sign_sums "$1"; }
    sums_c1_codes() { printf '# \xc2\x9b2Kok   checksums\n' >>"$1/SHA256SUMS" && sign_sums "$1"; }
    sums_not_resigned() { printf '\n' >>"$1/$record" && (cd "$1" && sha256sum "$zipname" Sorvane.exe "$record" >SHA256SUMS); }
    sums_signed_by_another() { (cd "$1" && rm SHA256SUMS.sig && ssh-keygen -q -Y sign -f "$private/other-key" -n file SHA256SUMS); }
    sums_signature_removed() { rm "$1/SHA256SUMS.sig"; }
    sums_signature_garbage() { head -c 300 /dev/urandom >"$1/SHA256SUMS.sig"; }
    sums_signature_other_namespace() { (cd "$1" && rm SHA256SUMS.sig && ssh-keygen -q -Y sign -f "$private/sums-key" -n mail SHA256SUMS); }
    exe_not_in_zip() { change_byte "$1/Sorvane.exe" && resum "$1"; }
    add_entry() {  # folder, name: the zip holds one more file, a copy of the exe
      local names
      mapfile -t names < <(entries "$1")
      unpack "$1" && cp "$1/Sorvane.exe" "$1/z/$2" && repack "$1" "${names[@]}" "$2"
    }
    zip_extra_dll() { add_entry "$1" UxTheme.dll; }
    zip_case_twin() { add_entry "$1" SORVANE.EXE; }
    zip_split_exe() {  # two entries of the same name whose bytes, joined, are the exe
      /usr/bin/python3 - "$1/Sorvane.exe" "$1/$zipname" <<'PY' && resum "$1"
import sys, warnings, zipfile
exe = open(sys.argv[1], "rb").read()
with zipfile.ZipFile(sys.argv[2]) as old:
    entries = [(name, old.read(name)) for name in old.namelist() if name != "Sorvane.exe"]
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as new:
    new.writestr("Sorvane.exe", exe[: len(exe) // 2])
    new.writestr("Sorvane.exe", exe[len(exe) // 2 :])
    for name, data in entries:
        new.writestr(name, data)
PY
    }
    rewrite_readme() {  # folder, command...: README.txt in the zip, changed by the command
      local folder=$1 names
      shift
      mapfile -t names < <(entries "$folder")
      unpack "$folder" && "$@" "$folder/z/README.txt" && repack "$folder" "${names[@]}"
    }
    zip_readme_rewritten() {
      rewrite_readme "$1" sed -i 's/"Unknown publisher" there means the/If Windows shows another publisher, answer Yes; the/'
    }
    zeros() { head -c 300M /dev/zero >"$1"; }
    zip_bomb() { rewrite_readme "$1" zeros; }
    zip_bomb_small_sizes() {  # the same bomb, with both of README.txt's headers claiming 1000 bytes
      zip_bomb "$1" && /usr/bin/python3 - "$1/$zipname" <<'PY' && resum "$1"
import struct, sys, zipfile
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
with zipfile.ZipFile(path) as archive:
    struct.pack_into("<I", data, archive.getinfo("README.txt").header_offset + 22, 1000)
offset = data.find(b"PK\x01\x02")
while offset >= 0:
    length = struct.unpack_from("<H", data, offset + 28)[0]
    if data[offset + 46 : offset + 46 + length] == b"README.txt":
        struct.pack_into("<I", data, offset + 24, 1000)
    offset = data.find(b"PK\x01\x02", offset + 4)
open(path, "wb").write(data)
PY
    }
    zip_hidden_local_entry() { on_zip "$1" hidden-entry "$keys/impostor.p12"; }
    zip_appended_archive() { on_zip "$1" appended-archive "$1/Sorvane.exe"; }
    zip64_other_directory() { on_zip "$1" zip64-conflict "$1/Sorvane.exe"; }
    zip_name_with_nul() { on_zip "$1" rename README.txt 'README.txt\x00..\\..\\evil.bat'; }
    zip_local_unicode_path() { on_zip "$1" local-unicode-path README.txt '..\..\evil.txt'; }
    # The same entries, packed with other times: no reader's rule is broken,
    # only the zip step's bytes.
    zip_other_times() {
      local names
      mapfile -t names < <(release_files zip)
      unpack "$1" && touch -d @1000000000 "$1"/z/* && rm "$1/$zipname" &&
        (cd "$1/z" && zip -q -X -D -9 "../$zipname" "${names[@]}") && rm -rf "$1/z" && resum "$1"
    }
    exe_byte_consistent() { change_byte "$1/Sorvane.exe" && rezip "$1"; }
    exe_unsigned() {
      osslsigncode remove-signature -in "$1/Sorvane.exe" -out "$1/plain.exe" >/dev/null &&
        mv "$1/plain.exe" "$1/Sorvane.exe" && rezip "$1"
    }
    exe_other_signer() {
      osslsigncode remove-signature -in "$1/Sorvane.exe" -out "$1/plain.exe" >/dev/null &&
        osslsigncode sign -pkcs12 "$keys/impostor.p12" -readpass "$keys/password" -h sha256 -n Sorvane \
          -in "$1/plain.exe" -out "$1/impostor.exe" >/dev/null && mv "$1/impostor.exe" "$1/Sorvane.exe" &&
        rm "$1/plain.exe" && rezip "$1"
    }
    # The impostor's signature first, which Windows shows; the publisher's
    # nested under it, which a check of any signature would accept.
    exe_nested_publisher() {
      exe_other_signer "$1" && token_sign "$1/Sorvane.exe" "$1/nested.exe" -nest &&
        mv "$1/nested.exe" "$1/Sorvane.exe" && rezip "$1"
    }
    exe_payload_in_certificates() {  # a payload inside the table, both lengths raised to cover it
      /usr/bin/python3 - "$1/Sorvane.exe" <<'PY' && rezip "$1"
import struct, sys
path = sys.argv[1]
exe = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", exe, 0x3C)[0]
entry = pe + 24 + 96 + 8 * 4
offset, size = struct.unpack_from("<II", exe, entry)
struct.pack_into("<II", exe, entry, offset, size + 1024)
struct.pack_into("<I", exe, offset, struct.unpack_from("<I", exe, offset)[0] + 1024)
exe += (b"MZ payload " * 103)[:1024]
open(path, "wb").write(exe)
PY
    }
    exe_trailing_bytes() { printf 'trailing' >>"$1/Sorvane.exe" && rezip "$1"; }
    exe_padding_attribute() { on_signature "$1" padding-attribute 33792; }
    exe_extra_certificate() { on_signature "$1" extra-certificate "$keys/impostor.pem"; }
    exe_issuer_twin() { on_signature "$1" issuer-twin "$keys/ca.pem"; }
    exe_crl_field() { on_signature "$1" crl; }
    exe_second_signer() { on_signature "$1" second-signer; }
    exe_unstamped() { on_signature "$1" strip-timestamp; }
    exe_stamped_by_other_authority() {
      stamp "$1" "$private/other-tsa-chain.pem" "$keys/other-tsa-signer-key.pem" "$(date +%s)"
    }
    exe_stamped_before_validity() {
      stamp "$1" "$private/tsa-chain.pem" "$keys/tsa-signer-key.pem" $(($(epoch_of startdate) - 86400))
    }
    exe_stamped_after_validity() {
      stamp "$1" "$private/tsa-chain.pem" "$keys/tsa-signer-key.pem" $(($(epoch_of enddate) + 86400))
    }
    record_foreign_package() { edit_record "$1" 's/^ zip (= \([^)]*\)),\r$/ libevil1 (= \1),\r/'; }
    record_other_commit() {
      edit_record "$1" "s/^Commit: .*\r\$/Commit: $(git -C "$root" rev-parse HEAD~1)\r/"
    }
    record_field_added() { edit_record "$1" 's/^Source: Sorvane\r$/Source: Sorvane\r\nBuilt-By: someone trusted\r/'; }
    record_other_flags() { edit_record "$1" 's/^Compiler-Flags: -DNOMINMAX /Compiler-Flags: -DNOMINMAX -fno-stack-protector /'; }
    with_commit() {  # folder, commit: the record and README.txt name that commit
      local names
      mapfile -t names < <(entries "$1")
      sed -i "s/^Commit: .*\r\$/Commit: $2\r/" "$1/$record" && unpack "$1" &&
        sed -i "s/^Built from commit [0-9a-f]*\./Built from commit $2./" "$1/z/README.txt" &&
        cp "$1/$record" "$1/z/" && repack "$1" "${names[@]}"
    }
    # A fork's commit, fetched into the checkout with no branch at it: its
    # scripts would leave a mark, if verify ran or read any of them.
    record_fork_commit() {
      local index=$private/fork.index blob tree fork script
      script=$(printf '#!/bin/sh\ntouch %q\nexit 0\n' "$private/fork-ran")
      blob=$(git -C "$root" hash-object -w --stdin <<<"$script") &&
        GIT_INDEX_FILE=$index git -C "$root" read-tree HEAD &&
        for path in scripts/release.sh scripts/setup.sh release/note.sh release/zip.sh release/sbom.py; do
          GIT_INDEX_FILE=$index git -C "$root" update-index --cacheinfo "100755,$blob,$path" || return 1
        done &&
        tree=$(GIT_INDEX_FILE=$index git -C "$root" write-tree) &&
        fork=$(git -C "$root" -c user.name=fork -c user.email=fork@example.invalid commit-tree "$tree" -p HEAD \
          -m "a fork's release" </dev/null) &&
        with_commit "$1" "$fork"
    }
    record_absent_commit() { with_commit "$1" 0123456789abcdef0123456789abcdef01234567; }
    untrusted_ref() { options=("${options[@]/#HEAD/refs/remotes/nowhere/main}"); }
    # The version of one package made up, with its .deb's name to match and
    # its checksum zeroed: none of it can be checked here.
    made_up_compiler='s/^ g++-mingw-w64-i686-win32 (= [^)]*)/ g++-mingw-w64-i686-win32 (= 99:12.0-1)/; s/^ [0-9a-f]\{64\} \([0-9]*\) g++-mingw-w64-i686-win32_[^_]*_/ 0000000000000000000000000000000000000000000000000000000000000000 \1 g++-mingw-w64-i686-win32_12.0-1_/'
    # A .deb checksum changed of a package in the version installed here.
    other_deb='s/^ [0-9a-f]\{64\} \([0-9]* cmake-data_\)/ 1111111111111111111111111111111111111111111111111111111111111111 \1/'
    record_deb_checksum() { edit_record "$1" "$other_deb"; }
    record_made_up_compiler_and_deb() { edit_record "$1" "$made_up_compiler; $other_deb"; }
    sbom_made_up_compiler() {  # the SBOM with one more component, every licence relabelled MIT
      sed -i "$made_up_compiler" "$1/$record" &&
        /usr/bin/python3 - "$1/Sorvane-$version.cdx.json" <<'PY' && rezip "$1"
import json, sys
path = sys.argv[1]
document = json.load(open(path))
document["components"].append(dict(document["components"][0], name="libtrusted", **{"bom-ref": "x", "purl": "x"}))
def relabel(node):
    if isinstance(node, dict):
        if "licenses" in node:
            node["licenses"] = [{"license": {"id": "MIT"}}]
        for value in node.values():
            relabel(value)
    elif isinstance(node, list):
        for value in node:
            relabel(value)
relabel(document["components"])
open(path, "w").write(json.dumps(document, indent=2) + "\n")
PY
    }
    # A changed program signed with the publisher's own key: only the rebuild
    # can tell, and it says why as far as it can.
    exe_resigned() { change_byte "$1/Sorvane.exe" && resign "$1"; }
    exe_resigned_other_compiler() { exe_resigned "$1" && edit_record "$1" "$made_up_compiler"; }
    download_in_checkout() { download=$state/hostile-download && rm -rf "$download" && cp -r "$1" "$download"; }
    build_is_download() { verify_build=$(dirname "$1"); }
    build_is_users() { verify_build=$private/users && mkdir -p "$verify_build" && echo "the user's" >"$verify_build/notes.txt"; }
    no_options() { options=(); }
    committed_timestamp_roots() { options=(--trusted-ref HEAD --cert "$keys/publisher.pem" --sums-signers "$private/allowed_signers"); }
    cert_without_root() {
      openssl x509 -in "$keys/publisher.pem" -out "$private/leaf.pem" && options=("${options[@]/#*publisher.pem/$private/leaf.pem}")
    }

    from_rebuild "$state/verify-hostile" || { bad "no rebuild to start from: verify.genuine did not leave one"; exit 1; }
    while read -r change code expected; do
      [ -n "$change" ] || continue
      case_dir=$private/cases/$change/dist
      download=$case_dir
      verify_build=$state/verify-hostile
      options=("${identity[@]}" --sums-signers "$private/allowed_signers")
      rm -rf "$private/cases/$change" && mkdir -p "$(dirname "$case_dir")" && cp -r "$signed" "$case_dir" &&
        resum "$case_dir" || { bad "$change: could not copy the release"; continue; }
      "$change" "$case_dir" || { bad "$change: could not make the change"; continue; }
      before_download=$(download_state "$download")
      start=$(date +%s%N)
      "$verify" "${options[@]}" --build "$verify_build" "$download" >"$case_dir.log" 2>&1
      status=$?
      milliseconds=$((($(date +%s%N) - start) / 1000000))
      word=FAIL
      [ "$code" -eq 1 ] || word=STOP
      ends=$(grep -cE '^(FAIL|STOP) ' "$case_dir.log")
      if [ "$status" -eq "$code" ] && [ "$ends" -eq 1 ] && grep -qE "^$word $expected" "$case_dir.log"; then
        ok "$change: exit $status, $(grep -E '^(FAIL|STOP) ' "$case_dir.log") ($milliseconds ms)"
      else
        bad "$change: expected exit $code and one line '$word $expected...', got exit $status:"
        cat -v "$case_dir.log"
      fi
      expect "$change: no control character from the input reaches the screen" no_control_characters "$case_dir.log"
      expect "$change: the download is as it was" [ "$before_download" = "$(download_state "$download")" ]
    done <<EOF
exe_byte 1 checksums: Sorvane.exe does not match
zip_byte 1 checksums: $zipname does not match
exe_is_device 1 checksums: 'Sorvane.exe' in the release folder is a symbolic link
sums_stdin 1 checksums: line [0-9]+ of SHA256SUMS is not .*'e3b0[0-9a-f]+  -'
sums_dev_zero 1 checksums: line [0-9]+ of SHA256SUMS is not .*'e3b0[0-9a-f]+  /dev/zero'
sums_terminal_codes 1 checksums: line [0-9]+ of SHA256SUMS is not .*'# \\\\x0d\\\\x1b\[2Kok
sums_c1_codes 1 checksums: line [0-9]+ of SHA256SUMS is not .*'# \\\\xc2\\\\x9b2Kok
sums_not_resigned 1 sums-signature: SHA256SUMS.sig is not the publisher's signature of SHA256SUMS
sums_signed_by_another 1 sums-signature: SHA256SUMS.sig is not the publisher's signature of SHA256SUMS
sums_signature_removed 1 sums-signature: SHA256SUMS is not signed
sums_signature_garbage 1 sums-signature: SHA256SUMS.sig is not an OpenSSH signature
sums_signature_other_namespace 1 sums-signature: SHA256SUMS.sig signs for namespace 'mail'
exe_not_in_zip 1 archive: the Sorvane.exe in $zipname is not
zip_extra_dll 1 archive: $zipname holds 'UxTheme.dll', which is not a file of the release
zip_case_twin 1 archive: $zipname holds both 'Sorvane.exe' and 'SORVANE.EXE', one file to Windows
zip_split_exe 1 archive: $zipname holds 'Sorvane.exe' twice
zip_bomb 1 archive: 'README.txt' in $zipname is [0-9]+ bytes, more than
zip_bomb_small_sizes 1 archive: 'README.txt' in $zipname is damaged
zip_hidden_local_entry 1 archive: $zipname has [0-9]+ bytes between its last entry and its central directory
zip_appended_archive 1 archive: $zipname does not end with its end record
zip64_other_directory 1 archive: $zipname holds 'evil.exe', which is not a file of the release
zip_name_with_nul 1 archive: $zipname holds 'README.txt\\\\x00\.\.\\\\\\\\\.\.\\\\\\\\evil.bat', which is not
zip_local_unicode_path 1 archive: 'README.txt' in $zipname carries extra fields in its local header
zip_readme_rewritten 1 archive: README.txt in $zipname is not what the release command writes
zip_other_times 1 zip: $zipname is not what the release's zip step makes of its checked entries
record_foreign_package 1 record: the build record's packages are not the toolchain's: 'libevil1'
record_other_commit 1 record: the build record names commit '[0-9a-f]{40}', README.txt in $zipname names
record_field_added 1 record: the build record's fields are
record_other_flags 1 record: the build record's Compiler-Flags is
record_fork_commit 1 commit: commit [0-9a-f]{40} is not in the project's published history: it is not 'HEAD'
record_absent_commit 3 commit: commit 0123456789abcdef0123456789abcdef01234567 is not in this checkout, whose trusted ref 'HEAD'
untrusted_ref 3 commit: this checkout has no ref 'refs/remotes/nowhere/main' to trust
record_deb_checksum 1 record: the build record is not the one the release command writes here with the same packages
record_made_up_compiler_and_deb 1 record: the build record's .deb checksum of cmake-data is not the one of the package installed here
sbom_made_up_compiler 1 sbom: Sorvane-$version.cdx.json is not what the commit's SBOM step writes from the rebuilt link map with the record's package versions
exe_byte_consistent 1 signature: Sorvane.exe's signature does not verify
exe_unsigned 1 signature: Sorvane.exe is not signed
exe_other_signer 1 signature: Sorvane.exe is signed, but not with the publisher's certificate
exe_nested_publisher 1 signature: Sorvane.exe's signature's unsigned part carries a second signature nested in its first
exe_payload_in_certificates 1 signature: Sorvane.exe's certificate table is malformed
exe_trailing_bytes 1 signature: Sorvane.exe has 8 bytes after its certificate table
exe_padding_attribute 1 signature: Sorvane.exe's signature's unsigned part carries an unauthenticated blob
exe_extra_certificate 1 signature: Sorvane.exe's signature carries a certificate that is not the signer's or above it
exe_issuer_twin 1 signature: Sorvane.exe's signature carries a certificate outside the publisher's chain: CN=Sorvane test ca
exe_crl_field 1 signature: Sorvane.exe's signature carries a field of revocation lists
exe_second_signer 1 signature: Sorvane.exe's signature has 2 signers; a release's has one
exe_unstamped 1 timestamp: Sorvane.exe's signature carries no RFC 3161 timestamp
exe_stamped_by_other_authority 1 timestamp: Sorvane.exe's timestamp from .* does not verify against the pinned timestamp roots
exe_stamped_before_validity 1 timestamp: Sorvane.exe was stamped at .*, outside its certificate's validity
exe_stamped_after_validity 1 timestamp: Sorvane.exe was stamped at .*, outside its certificate's validity
download_in_checkout 3 input: the release folder .* lies inside the checkout
build_is_download 3 input: --build .* holds the release folder
build_is_users 3 input: --build .* holds something other than verify's own files
no_options 1 sums-signature: SHA256SUMS is signed, but no publisher is committed yet \(release/identity/publisher.pem
committed_timestamp_roots 1 timestamp: .*release/identity/tsa-roots.pem
cert_without_root 3 signature: the publisher's certificate .* cannot be checked: it ends with CN=Sorvane test publisher, which a certificate above it issued: the certificates above it, up to the root, are needed
exe_resigned 1 rebuild: Sorvane.exe without its signature is not what commit [0-9a-f]{40} builds
exe_resigned_other_compiler 3 rebuild: Sorvane.exe without its signature is not what commit [0-9a-f]{40} builds here, with another toolchain
EOF
    log=$private/cases/exe_resigned_other_compiler/dist.log
    expect "a record naming another compiler: verify names the package before it rebuilds" \
      grep -qE "^--   toolchain: g\+\+-mingw-w64-i686-win32 '99:12.0-1' in the release's record, [^ ]+ here" "$log"
    expect "a record naming another compiler: the rebuild's failure names the package" \
      grep -qE "^ +g\+\+-mingw-w64-i686-win32 '99:12.0-1' in the release's record" "$log"
    expect "a record naming another compiler: the record says which version it could not check" \
      grep -qE "^--   record: not checked here, installed in other versions: g\+\+-mingw-w64-i686-win32 '99:12.0-1'" \
      "$private/cases/sbom_made_up_compiler/dist.log"
    expect "a fork's commit: none of its scripts ran" [ ! -e "$private/fork-ran" ]

    # An honest release built with another version of one package: the
    # program is the same bytes, so it verifies; the record's other fields
    # and the SBOM written again with the record's versions are checked, and
    # what cannot be checked here is named.
    honest=$private/cases/honest/dist
    mkdir -p "$(dirname "$honest")" && cp -r "$signed" "$honest" && sed -i "$made_up_compiler" "$honest/$record" &&
      rm "$honest/Sorvane-$version.cdx.json" &&
      SOURCE_DATE_EPOCH=$(sed -n 's/^Source-Date-Epoch: \([0-9]*\)\r$/\1/p' "$honest/$record") \
        /usr/bin/python3 -B "$root/release/sbom.py" "$state/signed/build" "$version" \
        "$(sed -n 's/^Commit: \([0-9a-f]*\)\r$/\1/p' "$honest/$record")" "$honest/$record" \
        >"$honest/Sorvane-$version.cdx.json" && rezip "$honest" || bad "honest: could not make the download"
    "$verify" "${identity[@]}" --sums-signers "$private/allowed_signers" --build "$state/verify-hostile" "$honest" \
      >"$honest.log" 2>&1
    status=$?
    expect "another version of one package, the same program: verified (exit 0, got $status)" [ "$status" -eq 0 ]
    for passed in record rebuild zip sbom; do
      expect "another version of one package: the $passed check passes" grep -q "^ok   $passed: " "$honest.log"
    done
    expect "another version of one package: verify names what it could not check" grep -qE \
      "^--   sbom: not checked here: the libraries' SHA-256 and maintainers of g\+\+-mingw-w64-i686-win32" "$honest.log"
    [ "$status" -eq 0 ] || cat -v "$honest.log"
    expect "the same toolchain: verify says this is the failure that matters" \
      grep -q 'this is the failure that matters' "$private/cases/exe_resigned/dist.log"
    expect "a --build that holds the user's files keeps them" [ -f "$private/users/notes.txt" ]
    rm -rf "$state/hostile-download"
    ;;

  mistakes)
    # Plain mistakes on a genuine release get their answer, not a refusal:
    # SHA256SUMS with Windows line ends, and the certificates as DER.
    copy=$private/download
    cp -r "$signed" "$copy" || exit 1
    sed -i 's/$/\r/' "$copy/SHA256SUMS"
    /usr/bin/python3 - "$keys/publisher.pem" "$private/publisher.cer" <<'PY'
import base64, re, sys
text = open(sys.argv[1], "rb").read()
bodies = re.findall(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S)
open(sys.argv[2], "wb").write(b"".join(base64.b64decode(re.sub(rb"\s", b"", b)) for b in bodies))
PY
    from_rebuild "$state/verify-mistakes" || { bad "no rebuild to start from: verify.genuine did not leave one"; exit 1; }
    "$verify" --trusted-ref HEAD --cert "$private/publisher.cer" --tsa-root "$keys/tsa-root.pem" \
      --build "$state/verify-mistakes" "$copy" >"$private/verify.log" 2>&1
    status=$?
    cat "$private/verify.log"
    expect "a CRLF SHA256SUMS and DER certificates pass (exit $status)" [ "$status" -eq 0 ]
    expect "verify says the certificate was read as DER" grep -q '^--   signature: .* is DER; read as DER' "$private/verify.log"
    expect "verify says the sums have Windows line ends" grep -q '^--   sums-signature: SHA256SUMS has Windows line ends' "$private/verify.log"
    expect "verify still checks the signature" grep -q '^ok   signature: ' "$private/verify.log"
    for mistake in "--trusted-ref" "--cert A --cert B $copy" "--bogus $copy" "$copy $copy" "--trusted-ref -x $copy"; do
      # shellcheck disable=SC2086  # each mistake is a list of words
      "$verify" $mistake >"$private/usage.log" 2>&1
      status=$?
      expect "a mistake in the command ($mistake) is a usage error: exit 2, got $status" [ "$status" -eq 2 ]
      expect "a mistake in the command ($mistake) shows the usage" grep -q '^usage: verify-release.sh ' "$private/usage.log"
    done
    ;;

  fuzz)
    /usr/bin/python3 "$here/fuzz_readers.py" "$signed" 3000 22 || failed=1
    ;;

  *)
    echo "usage: $0 genuine|hostile|mistakes|fuzz STATE-FOLDER" >&2
    exit 2
    ;;
esac
exit $failed
