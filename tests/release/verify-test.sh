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
#             refused, by the system's git whatever git the caller's PATH
#             holds; a malformed command line is a usage error (2); a
#             rebuild recorded from another tree is not used, and Ctrl-C
#             during the fresh one ends the run with one line and 130
#   confined  a trusted commit whose release command reaches for the host
#             (its homes, sockets under /var/tmp and /run, 127.0.0.1) and
#             reaches none of it, as an unprivileged user
#   fuzz      seeded mutations fed to each reader of the download
#
# The fixture's key folder (STATE/key-folder) holds the test identity. Each
# download is a copy made in a private temporary folder outside the checkout,
# since verify refuses one inside it; verify's own folders stay under STATE.
#
# verify trusts the history of the checkout it lives in. Its tests run it in
# a user's checkout made here (user_checkout): a clone of this checkout with
# this working tree's files (so the verify tested is the one being changed),
# whose origin/HEAD is this checkout's HEAD, from which the test release is
# built; the rows that need a fork's tags, replace refs, grafts or a shallow
# history get a checkout of their own.
set -uo pipefail
check=$1
state=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
signed=$state/signed/dist
. "$here/check.sh"

keys=$(cat "$state/key-folder" 2>/dev/null) && [ -d "$keys" ] ||
  { echo "FAIL no test identity: the fixture release_signed did not run"; exit 1; }
private=$(mktemp -d) || { echo "FAIL no private folder"; exit 1; }
trap 'rm -rf "$private"' EXIT
head_commit=$(git -C "$root" rev-parse HEAD)
user_checkout() {  # folder [git clone options...]
  local folder=$1
  shift
  rm -rf "$folder" && git clone -q "$@" "file://$root" "$folder" &&
    git -C "$folder" update-ref refs/remotes/origin/main "$head_commit" &&
    git -C "$folder" symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main &&
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do [ ! -e "$file" ] || printf '%s\0' "$file"; done |
      xargs -0 cp -P --parents -t "$folder")
}
user=$private/user
user_checkout "$user" || { echo "FAIL could not make the user's checkout"; exit 1; }
verify=$user/scripts/verify-release.sh
identity=(--cert "$keys/publisher.pem" --tsa-root "$keys/tsa-root.pem")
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
folder_state() {  # folder: what a verify that leaves it alone leaves as it was
  find "$1" -printf '%p %U %G %m %s %T@\n' | sort
}
no_control_characters() {  # log: nothing from the input reaches the terminal raw, C1 included
  not grep -qP '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$1"
}

# The downloads the tests make from the signed release, and the helpers
# that make them consistent again after a change: the zip made anew, the
# sums written and signed with a sums key the hostile table's attacker
# holds (--sums-signers trusts it there).
zipname=$(basename "$signed"/Sorvane-*.zip)
version=${zipname#Sorvane-}
version=${version%.zip}
record=Sorvane-$version.buildinfo
ssh-keygen -q -t ed25519 -N '' -C attacker -f "$private/sums-key" || exit 1
echo "sorvane-release namespaces=\"file\" $(cut -d' ' -f1,2 "$private/sums-key.pub")" >"$private/allowed_signers"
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
edit_record() {  # folder, sed script: the record beside the exe and in the zip
  sed -i "$2" "$1/$record" && rezip "$1"
}
exe_unsigned() {  # folder: Sorvane.exe without its signature, as an unsigned build is
  osslsigncode remove-signature -in "$1/Sorvane.exe" -out "$1/plain.exe" >/dev/null &&
    mv "$1/plain.exe" "$1/Sorvane.exe" && rezip "$1"
}
with_commit() {  # folder, commit: the record and README.txt name that commit
  local names
  mapfile -t names < <(entries "$1")
  sed -i "s/^Commit: .*\r\$/Commit: $2\r/" "$1/$record" && unpack "$1" &&
    sed -i "s/^Built from commit [0-9a-f]*\./Built from commit $2./" "$1/z/README.txt" &&
    cp "$1/$record" "$1/z/" && repack "$1" "${names[@]}"
}
# A child of the release's commit, of its time, whose listed files are one
# script; its objects written into the checkout, its id printed.
commit_with_script() {  # checkout, message, script, paths...
  local checkout=$1 message=$2 script=$3 index=$private/commit.index blob tree
  shift 3
  blob=$(git -C "$checkout" hash-object -w --stdin <<<"$script") &&
    rm -f "$index" && GIT_INDEX_FILE=$index git -C "$checkout" read-tree "$head_commit" &&
    for path in "$@"; do
      GIT_INDEX_FILE=$index git -C "$checkout" update-index --cacheinfo "100755,$blob,$path" || return 1
    done &&
    tree=$(GIT_INDEX_FILE=$index git -C "$checkout" write-tree) &&
    GIT_COMMITTER_DATE=$(git -C "$checkout" log -1 --format=%cD "$head_commit") \
      git -C "$checkout" -c user.name=t -c user.email=t@example.invalid commit-tree "$tree" -p "$head_commit" \
      -m "$message" </dev/null
}
# A fork's commit F: every script of it that verify could run leaves a mark,
# in the private folder's writable part and on the host, if it runs at all.
fork_commit() {  # checkout: F's id, its objects written there
  commit_with_script "$1" "a fork's release" \
    "$(printf '#!/bin/sh\ntouch %q 2>/dev/null\nmkdir -p "$(dirname "$4")" && touch "$(dirname "$4")/fork-ran"\nexit 1\n' \
      "$private/fork-ran")" scripts/release.sh scripts/setup.sh release/note.sh release/zip.sh release/sbom.py
}

case "$check" in
  genuine)
    copy=$private/download
    cp -r "$signed" "$copy" || exit 1
    # Beside the release, what would change what Windows loads with it.
    touch "$copy/UxTheme.dll" "$copy/Sorvane.exe.manifest" && mkdir "$copy/Sorvane.exe.local" || exit 1
    rm -rf "$rebuilt"
    before_checkout=$(checkout_state)
    before_user=$(git -C "$user" status --porcelain=v1 --ignored; git -C "$user" for-each-ref)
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
    expect "verify names the trusted ref in full" grep -qE \
      "^ok   commit: $head_commit, in the project's published history \('refs/remotes/origin/main', at $head_commit\); rebuilt from its tree [0-9a-f]{40} alone" \
      "$private/verify.log"
    expect "verify names the three files beside the release" grep -qE \
      "^--   input: the release folder also holds 'Sorvane.exe.local', 'Sorvane.exe.manifest', 'UxTheme.dll', not part of the release" \
      "$private/verify.log"
    expect "the rebuild, as root, left apt's sources and the installed packages as they were" \
      [ "$before_packages" = "$(packages_state)" ]
    authority=$(openssl x509 -in "$keys/tsa-signer.pem" -noout -subject | sed -n 's/.*CN *= *//p')
    expect "verify prints the timestamp's time and its authority ($authority)" grep -qE \
      "^ok   timestamp: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC, by CN=$authority " "$private/verify.log"
    expect "this checkout is as it was" [ "$before_checkout" = "$(checkout_state)" ]
    expect "the user's checkout is as it was" [ "$before_user" = "$(git -C "$user" status --porcelain=v1 --ignored; git -C "$user" for-each-ref)" ]
    expect "the download is as it was" [ "$before_download" = "$(download_state "$copy")" ]
    ;;

  hostile)
    # Downloads made by someone else, each from a copy of the signed release:
    # the change, the exit status it must give (1: refused, 3: could not be
    # checked here) and verify's one last line, FAIL or STOP, naming the
    # check. The attacker here also holds a sums key that the test trusts
    # (--sums-signers), so that each change reaches the check it is aimed
    # at; the rows on the sums' signature take that trust away.
    ssh-keygen -q -t ed25519 -N '' -C other -f "$private/other-key" || exit 1
    cat "$keys/tsa-signer.pem" "$keys/tsa-root.pem" >"$private/tsa-chain.pem"
    cat "$keys/other-tsa-signer.pem" "$keys/other-tsa-root.pem" >"$private/other-tsa-chain.pem"
    hostile=(/usr/bin/python3 "$here/hostile.py")

    change_byte() {  # file: one byte in the middle, made different
      local offset=5000 old
      old=$(od -An -tu1 -j $offset -N1 "$1" | tr -d ' ')
      printf "\\$(printf '%03o' $(((old + 1) % 256)))" | dd of="$1" bs=1 seek=$offset conv=notrunc status=none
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
    own_checkout() {  # [git clone options...]: this case's verify runs in a checkout of its own
      checkout=$private/cases/$change/checkout
      user_checkout "$checkout" "$@" && verify=$checkout/scripts/verify-release.sh
    }
    # The fork as a remote the user added and fetched, tags and all: among
    # them F's tags named origin/main and refs/remotes/origin/HEAD.
    fork_fetched() {  # folder: the release names F
      local fork
      own_checkout && git clone -q --bare "$checkout" "$private/cases/$change/fork.git" &&
        fork=$(fork_commit "$private/cases/$change/fork.git") &&
        git -C "$private/cases/$change/fork.git" update-ref refs/heads/main "$fork" &&
        git -C "$private/cases/$change/fork.git" update-ref refs/tags/origin/main "$fork" &&
        git -C "$private/cases/$change/fork.git" update-ref refs/tags/refs/remotes/origin/HEAD "$fork" &&
        git -C "$checkout" remote add fork "$private/cases/$change/fork.git" &&
        git -C "$checkout" fetch -q --tags fork && with_commit "$1" "$fork"
    }
    record_fork_commit() {  # the fork's commit, fetched as an object only
      own_checkout && with_commit "$1" "$(fork_commit "$checkout")"
    }
    fork_tag_as_named_ref() { fork_fetched "$1" && options+=(--trusted-ref origin/main); }
    # A clone made by init, remote add and fetch has no origin/HEAD.
    fork_tag_as_origin_head() { fork_fetched "$1" && git -C "$checkout" remote set-head origin -d; }
    fork_tag_as_dangling_origin_head() {
      fork_fetched "$1" && git -C "$checkout" symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/gone
    }
    record_tag_object() {  # an annotated tag of the release's commit, named as the commit
      own_checkout && git -C "$checkout" -c user.name=t -c user.email=t@example.invalid tag -a -m tag v0 "$head_commit" &&
        with_commit "$1" "$(git -C "$checkout" rev-parse refs/tags/v0)"
    }
    record_sha256_ref() {  # a ref named by 64 hex digits, at the release's commit, in a SHA-1 repository
      local name=${head_commit}000000000000000000000000
      own_checkout && git -C "$checkout" update-ref "refs/heads/$name" "$head_commit" && with_commit "$1" "$name"
    }
    checkout_shallow() { own_checkout --depth 1; }
    checkout_grafted() {
      own_checkout && mkdir -p "$checkout/.git/info" && echo "$head_commit" >"$checkout/.git/info/grafts"
    }
    record_other_epoch() { edit_record "$1" 's/^Source-Date-Epoch: \([0-9]*\)\r$/Source-Date-Epoch: 1000000000\r/'; }
    # A release no publisher signs (the exe's signature and the sums'
    # removed) whose record makes up every package version, with each
    # .deb's name to match and its checksum zeroed, and whose SBOM the
    # project's own SBOM step wrote from that record; then given what no
    # rebuild here can check (a supplier's contact, library hashes), or a
    # field of the wrong type.
    made_up_versions='s/^ \([a-z0-9.+-]*\) (= [^)]*)/ \1 (= 99:1.0-1)/; s/^ [0-9a-f]\{64\} \([0-9]*\) \([a-z0-9.+-]*\)_[^_]*_/ 0000000000000000000000000000000000000000000000000000000000000000 \1 \2_1.0-1_/'
    unsigned_made_up() {  # folder, change to the SBOM (contact, serial-object, components-number)
      local sbom=$1/Sorvane-$version.cdx.json
      exe_unsigned "$1" && rewrite_readme "$1" unsigned_readme &&
        edit_record "$1" "$made_up_versions" &&
        SOURCE_DATE_EPOCH=$(sed -n 's/^Source-Date-Epoch: \([0-9]*\)\r$/\1/p' "$1/$record") \
          /usr/bin/python3 -B "$root/release/sbom.py" "$state/signed/build" "$version" "$head_commit" "$1/$record" \
          >"$sbom" && /usr/bin/python3 - "$sbom" "$2" <<'PY' && resum "$1" && rm "$1/SHA256SUMS.sig" &&
import json, sys
path, change = sys.argv[1:]
document = json.load(open(path))
for component in document["components"]:
    for part in [component] + component.get("components", []):
        if "supplier" in part:
            part["supplier"]["contact"] = [{"email": "attacker@example.invalid"}]
        for digest in part.get("hashes", []):
            digest["content"] = "ab" * (len(digest["content"]) // 2)
if change == "serial-object":
    document["serialNumber"] = {"urn": document["serialNumber"]}
elif change == "components-number":
    document["components"] = 7
open(path, "w").write(json.dumps(document, indent=2) + "\n")
PY
        options=(--tsa-root "$keys/tsa-root.pem")
    }
    unsigned_readme() {  # file: README.txt as the release command writes it for an unsigned release
      "$root/release/note.sh" "$version" \
        "$(sed -n 's/^CMAKE_PROJECT_HOMEPAGE_URL:STATIC=//p' "$state/signed/build/CMakeCache.txt")" "$head_commit" \
        unsigned >"$1"
    }
    unsigned_made_up_versions() { unsigned_made_up "$1" contact; }
    unsigned_sbom_serial_object() { unsigned_made_up "$1" serial-object; }
    unsigned_sbom_components_number() { unsigned_made_up "$1" components-number; }
    record_absent_commit() { with_commit "$1" 0123456789abcdef0123456789abcdef01234567; }
    untrusted_ref() { options+=(--trusted-ref refs/remotes/nowhere/main); }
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
    download_in_checkout() { download=$user/hostile-download && rm -rf "$download" && cp -r "$1" "$download"; }
    build_is_download() { verify_build=$(dirname "$1"); }
    build_is_users() { verify_build=$private/users && mkdir -p "$verify_build" && echo "the user's" >"$verify_build/notes.txt"; }
    no_options() { options=(); }
    committed_timestamp_roots() { options=(--cert "$keys/publisher.pem" --sums-signers "$private/allowed_signers"); }
    cert_without_root() {
      openssl x509 -in "$keys/publisher.pem" -out "$private/leaf.pem" && options=("${options[@]/#*publisher.pem/$private/leaf.pem}")
    }

    # The private folder on a machine verify shares with other users: it
    # and every folder above it must be the caller's (root's above it) and
    # writable by no one else, and one verify's at a time. Another user is
    # a uid here, which needs no account.
    other_uid=54321
    build_of_another_user() {  # a marked folder holding a rebuild, as its owner could plant one
      verify_build=$private/cases/$change/theirs && from_rebuild "$verify_build" &&
        chown -R "$other_uid:$other_uid" "$verify_build" && folder_state "$verify_build" >"$verify_build.before"
    }
    build_under_another_users() {
      verify_build=$private/cases/$change/theirs/verify && mkdir -p "$(dirname "$verify_build")" &&
        chown "$other_uid" "$(dirname "$verify_build")"
    }
    build_in_open_folder() {  # a parent anyone may write to, without the sticky bit
      verify_build=$private/cases/$change/open/verify && mkdir -p "$(dirname "$verify_build")" &&
        chmod 0777 "$(dirname "$verify_build")"
    }
    build_is_link() {
      verify_build=$private/cases/$change/link && from_rebuild "$private/cases/$change/target" &&
        ln -s "$private/cases/$change/target" "$verify_build"
    }
    build_open_to_group() { verify_build=$private/cases/$change/group && from_rebuild "$verify_build" && chmod 0770 "$verify_build"; }
    build_in_use() {  # another verify holds the folder's lock until the table has run
      verify_build=$private/cases/$change/busy && from_rebuild "$verify_build" &&
        exec {busy}<"$verify_build/.sorvane-verify" && flock -n "$busy"
    }
    # Objects only the checkout's own: a store it borrows from (git clone
    # --reference) is another user's to fill; and a commit-graph that gives
    # the published main's history the fork's commit as a parent.
    checkout_borrowed_objects() { own_checkout --reference "$user"; }
    checkout_forged_commit_graph() {
      local fork
      own_checkout && fork=$(fork_commit "$checkout") && git -C "$checkout" update-ref refs/fork/release "$fork" &&
        git -C "$checkout" -c commitGraph.generationVersion=1 commit-graph write --reachable &&
        "${hostile[@]}" commit-graph-parent "$checkout/.git/objects/info/commit-graph" \
          "$(git -C "$checkout" rev-parse "$head_commit~1")" "$fork" && with_commit "$1" "$fork"
    }
    checkout_of_another_user() { own_checkout && chown -R "$other_uid:$other_uid" "$checkout"; }
    # A machine whose apt lists are gone (container images delete
    # /var/lib/apt/lists) or lack the record's version of one package: its
    # rebuild writes no .deb checksum for those. That rebuild is the genuine
    # one with those lines taken out of its record.
    rebuild_without() {  # sed script on the rebuilt record
      verify_build=$private/cases/$change/rebuild && from_rebuild "$verify_build" &&
        sed -i "$1" "$verify_build/rebuild/dist/$record"
    }
    no_lists='/^Checksums-Sha256:/,$d'
    cmake_data_unlisted='/^ [0-9a-f]\{64\} [0-9]* cmake-data_/d'
    unsigned() {  # folder: no publisher's signature on the exe
      exe_unsigned "$1" && rewrite_readme "$1" unsigned_readme && rezip "$1" && options=(--tsa-root "$keys/tsa-root.pem")
    }
    unsigned_forged_debs_no_lists() {
      unsigned "$1" && edit_record "$1" 's/^ [0-9a-f]\{64\} / 0000000000000000000000000000000000000000000000000000000000000000 /' &&
        rm "$1/SHA256SUMS.sig" && rebuild_without "$no_lists"
    }
    unsigned_honest_version_unlisted() { unsigned "$1" && rm "$1/SHA256SUMS.sig" && rebuild_without "$cmake_data_unlisted"; }
    # Another zip cannot make another program: a changed one is refused.
    made_up_zip='s/^ zip (= [^)]*)/ zip (= 99:3.0-1)/; s/^ [0-9a-f]\{64\} \([0-9]*\) zip_[^_]*_/ 0000000000000000000000000000000000000000000000000000000000000000 \1 zip_3.0-1_/'
    exe_resigned_other_zip() { exe_resigned "$1" && edit_record "$1" "$made_up_zip"; }
    renamed_version() {  # every name and the record's Version made another's, consistently
      local other=9.9.9 epoch
      epoch=$(sed -n 's/^Source-Date-Epoch: \([0-9]*\)\r$/\1/p' "$1/$record") &&
        unpack "$1" && rm "$1/z/$record" "$1/$zipname" &&
        sed "s/^Version: $version\r\$/Version: $other\r/" "$1/$record" >"$1/Sorvane-$other.buildinfo" &&
        rm "$1/$record" && cp "$1/Sorvane-$other.buildinfo" "$1/z/" &&
        mv "$1/Sorvane-$version.cdx.json" "$1/Sorvane-$other.cdx.json" &&
        SOURCE_DATE_EPOCH=$epoch "$root/release/zip.sh" "$other" "$1/z" "$1/Sorvane-$other.zip" && rm -rf "$1/z" &&
        (cd "$1" && "$root/release/files.sh" sums "$other" |
          while read -r file; do [ ! -f "$file" ] || sha256sum "$file"; done >SHA256SUMS) && sign_sums "$1"
    }
    sbom_change() {  # folder, Python statement on the document d
      /usr/bin/python3 - "$1/Sorvane-$version.cdx.json" "$2" <<'PY' && resum "$1"
import json, sys
path, change = sys.argv[1:]
d = json.load(open(path))
exec(change)
open(path, "w").write(json.dumps(d, indent=2) + "\n")
PY
    }
    sbom_three_licences() {
      sbom_change "$1" 'd["components"][0]["licenses"] = [{"license": {"id": "MIT"}}] * 2 + [{"expression": "MIT OR GPL-2.0-only"}]'
    }
    sbom_12000_components() { sbom_change "$1" 'd["components"] = [{"type": "library", "name": "c%d" % i} for i in range(12000)]'; }

    from_rebuild "$state/verify-hostile" || { bad "no rebuild to start from: verify.genuine did not leave one"; exit 1; }
    # Each download is made first; the cases verified in the user's
    # checkout then run in one interpreter (in-process.py), the others
    # (a checkout of their own) on the command line as they are made.
    : >"$private/cases.list"
    : >"$private/in-process.list"
    while read -r change code expected; do
      [ -n "$change" ] || continue
      case_dir=$private/cases/$change/dist
      download=$case_dir
      verify_build=$state/verify-hostile
      options=("${identity[@]}" --sums-signers "$private/allowed_signers")
      checkout=$user
      verify=$user/scripts/verify-release.sh
      rm -rf "$private/cases/$change" && mkdir -p "$(dirname "$case_dir")" && cp -r "$signed" "$case_dir" &&
        resum "$case_dir" || { bad "$change: could not copy the release"; continue; }
      "$change" "$case_dir" || { bad "$change: could not make the change"; continue; }
      download_state "$download" >"$case_dir.before"
      printf '%s\t%s\t%s\t%s\t%s\n' "$change" "$code" "$download" "$verify_build" "$expected" >>"$private/cases.list"
      if [ "$verify" = "$user/scripts/verify-release.sh" ]; then
        { printf '%s' "$case_dir.log" && printf '\t%s' "${options[@]}" --build "$verify_build" "$download" &&
          echo; } >>"$private/in-process.list"
      else
        start=$(date +%s%N)
        "$verify" "${options[@]}" --build "$verify_build" "$download" >"$case_dir.log" 2>&1
        echo "$? $((($(date +%s%N) - start) / 1000000))" >"$case_dir.log.status"
      fi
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
record_fork_commit 1 commit: commit [0-9a-f]{40} is not in the project's published history: it is not 'refs/remotes/origin/main'
fork_tag_as_named_ref 1 commit: 'origin/main' names more than one ref in this checkout
fork_tag_as_origin_head 1 commit: commit [0-9a-f]{40} is not in the project's published history: it is not 'refs/remotes/origin/main'
fork_tag_as_dangling_origin_head 3 commit: refs/remotes/origin/HEAD points at 'refs/remotes/origin/gone', which this checkout does not have
record_tag_object 1 commit: the release's commit [0-9a-f]{40} is a 'tag' object here, not a commit
record_sha256_ref 1 commit: the release's commit '[0-9a-f]{64}' is not a SHA-1 object id
checkout_shallow 3 commit: this checkout is shallow.*git fetch --unshallow origin
checkout_grafted 3 commit: this checkout has grafts
record_other_epoch 1 record: the build record's Source-Date-Epoch '1000000000' is not commit [0-9a-f]{40}'s time
record_absent_commit 3 commit: commit 0123456789abcdef0123456789abcdef01234567 is not in this checkout, whose trusted ref 'refs/remotes/origin/main'
untrusted_ref 3 commit: this checkout has no ref 'refs/remotes/nowhere/main' to trust
record_deb_checksum 1 record: the build record's .deb checksum of cmake-data is not the one of the package installed here in the same version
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
unsigned_made_up_versions 3 toolchain: the program is checked, but not every byte of the download: the build record's lines of g\+\+-mingw-w64-i686-win32, .* Do not rely on those lines
unsigned_sbom_serial_object 1 sbom: the SBOM is not CycloneDX 1.5: at /serialNumber
unsigned_sbom_components_number 1 sbom: the SBOM is not CycloneDX 1.5: at /components,
exe_resigned 1 rebuild: Sorvane.exe without its signature is not what commit [0-9a-f]{40} builds
exe_resigned_other_compiler 3 rebuild: Sorvane.exe without its signature is not what commit [0-9a-f]{40} builds here, with another toolchain
build_of_another_user 3 input: --build '.*/theirs' belongs to uid 54321, not to the user running verify
build_under_another_users 3 input: --build '.*/theirs/verify' lies in '.*/theirs', which belongs to uid 54321
build_in_open_folder 3 input: --build '.*/open/verify' lies in '.*/open', which others may write to \(mode 0777\)
build_is_link 3 input: --build '.*/link': '.*/link' is a symbolic link, not a folder
build_open_to_group 3 input: --build '.*/group' may be written by others \(mode 0770\)
build_in_use 3 input: another verify is running in --build '.*/busy'
checkout_borrowed_objects 3 commit: this checkout borrows objects from another store .*git repack -a -d
checkout_forged_commit_graph 1 commit: commit [0-9a-f]{40} is not in the project's published history
checkout_of_another_user 3 commit: the checkout '.*' belongs to another user, .*run verify as the checkout's owner
unsigned_forged_debs_no_lists 3 record: the program is checked, but not every byte of the download: the build record's .deb checksums of g\+\+-mingw-w64-i686-win32, .* could not be compared
unsigned_honest_version_unlisted 3 record: the program is checked, but not every byte of the download: the build record's .deb checksums of cmake-data could not be compared
exe_resigned_other_zip 1 rebuild: Sorvane.exe without its signature is not what commit [0-9a-f]{40} builds$
renamed_version 1 checksums: SHA256SUMS lists Sorvane-9.9.9.zip, .*; the commit's release command writes Sorvane-$version.zip
sbom_three_licences 1 sbom: the SBOM is not CycloneDX 1.5
sbom_12000_components 1 sbom: the SBOM has a list of 12000 entries
EOF
    /usr/bin/python3 -I -B "$here/in-process.py" "$user" "$private/in-process.list" ||
      bad "the cases run in one interpreter did not all run"
    while IFS=$'\t' read -r change code download verify_build expected; do
      case_dir=$private/cases/$change/dist
      read -r status milliseconds <"$case_dir.log.status" || status=none
      word=FAIL
      [ "$code" -eq 1 ] || word=STOP
      ends=$(grep -cE '^(FAIL|STOP) ' "$case_dir.log")
      if [ "$status" = "$code" ] && [ "$ends" -eq 1 ] && grep -qE "^$word $expected" "$case_dir.log"; then
        ok "$change: exit $status, $(grep -E '^(FAIL|STOP) ' "$case_dir.log") ($milliseconds ms)"
      else
        bad "$change: expected exit $code and one line '$word $expected...', got exit $status:"
        cat -v "$case_dir.log"
      fi
      expect "$change: no control character from the input reaches the screen" no_control_characters "$case_dir.log"
      expect "$change: the download is as it was" [ "$(cat "$case_dir.before")" = "$(download_state "$download")" ]
      expect "$change: no script of a fork ran, on the host or in the private folder" \
        [ ! -e "$private/fork-ran" ] && [ ! -e "$verify_build/rebuild/fork-ran" ]
    done <"$private/cases.list"
    exec {busy}<&-
    expect "a --build of another user's is left as it was" \
      [ "$(cat "$private/cases/build_of_another_user/theirs.before")" = "$(folder_state "$private/cases/build_of_another_user/theirs")" ]
    # The genuine release, its sums signed, on machines whose apt lists lack
    # the record's versions: the publisher's signature covers the lines not
    # compared, which are named; the record is never said to be the same
    # byte for byte.
    for missing in no_lists cmake_data_unlisted; do
      change=signed_$missing && rm -rf "$private/cases/$change" && mkdir -p "$private/cases/$change" &&
        rebuild_without "${!missing}" || bad "$change: could not make the rebuild"
      "$user/scripts/verify-release.sh" "${identity[@]}" --build "$verify_build" "$signed" \
        >"$private/cases/$change.log" 2>&1
      status=$?
      expect "$change: a signed release verifies (exit 0, got $status)" [ "$status" -eq 0 ]
      expect "$change: verify names the checksums it could not compare" \
        grep -qE "^--   record: not compared here, apt here lists no .deb of the record's version: the .deb checksums of $([ "$missing" = no_lists ] && echo 'g\+\+-mingw-w64-i686-win32, ' || echo 'cmake-data ')" \
        "$private/cases/$change.log"
      expect "$change: the record is not said to be the same byte for byte" not grep -q "^ok   record: .*byte for byte" \
        "$private/cases/$change.log"
      expect "$change: the publisher's signature is said to cover them" \
        grep -q "^--   record: the .deb checksums of .* were not compared here; the publisher's signature of SHA256SUMS covers them" \
        "$private/cases/$change.log"
      [ "$status" -eq 0 ] || cat -v "$private/cases/$change.log"
    done
    log=$private/cases/exe_resigned_other_compiler/dist.log
    expect "a record naming another compiler: verify names the package before it rebuilds" \
      grep -qE "^--   toolchain: g\+\+-mingw-w64-i686-win32 '99:12.0-1' in the release's record, [^ ]+ here" "$log"
    expect "a record naming another compiler: the rebuild's failure names the package" \
      grep -qE "^ +g\+\+-mingw-w64-i686-win32 '99:12.0-1' in the release's record" "$log"
    expect "a record naming another compiler: the record says which version it could not check" \
      grep -qE "^--   record: not checked here, installed in other versions: g\+\+-mingw-w64-i686-win32 '99:12.0-1'" \
      "$private/cases/sbom_made_up_compiler/dist.log"

    # A replace ref in the user's checkout gives the release's commit the
    # fork's tree: verify reads the commit as it is, so the rebuild of its
    # own tree (the one in the private folder) serves, and the fork's
    # scripts never run.
    own_checkout_for() { change=$1 && own_checkout; }
    own_checkout_for replaced && replacement=$(fork_commit "$checkout") &&
      git -C "$checkout" replace "$head_commit" "$replacement" || bad "replaced: could not make the checkout"
    "$verify" "${identity[@]}" --build "$state/verify-hostile" "$signed" >"$private/replaced.log" 2>&1
    status=$?
    expect "a replace ref of the release's commit: the commit as it is verifies (exit 0, got $status)" [ "$status" -eq 0 ]
    expect "a replace ref of the release's commit: the rebuild of the commit's own tree is used again" \
      grep -q "^--   rebuild: an earlier verify .* from tree $(git -C "$root" rev-parse "$head_commit^{tree}") " \
      "$private/replaced.log"
    expect "a replace ref of the release's commit: none of the replacement's scripts ran" \
      [ ! -e "$private/fork-ran" ] && [ ! -e "$state/verify-hostile/rebuild/fork-ran" ]
    [ "$status" -eq 0 ] || cat -v "$private/replaced.log"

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
    # A git first on the caller's PATH, which would leave a mark.
    mkdir "$private/bin" && printf '#!/bin/sh\ntouch %q\nexit 0\n' "$private/path-git-ran" >"$private/bin/git" &&
      chmod +x "$private/bin/git" || bad "could not make the caller's git"
    PATH=$private/bin:$PATH "$verify" --cert "$private/publisher.cer" --tsa-root "$keys/tsa-root.pem" \
      --build "$state/verify-mistakes" "$copy" >"$private/verify.log" 2>&1
    status=$?
    cat "$private/verify.log"
    expect "a CRLF SHA256SUMS and DER certificates pass (exit $status)" [ "$status" -eq 0 ]
    expect "verify says the certificate was read as DER" grep -q '^--   signature: .* is DER; read as DER' "$private/verify.log"
    expect "verify says the sums have Windows line ends" grep -q '^--   sums-signature: SHA256SUMS has Windows line ends' "$private/verify.log"
    expect "verify still checks the signature" grep -q '^ok   signature: ' "$private/verify.log"
    expect "verify runs the system's git, not the caller's" [ ! -e "$private/path-git-ran" ]
    # Each mistake: its words, separated by |.
    while IFS= read -r mistake; do
      IFS='|' read -r -a words <<<"$mistake"
      "$verify" "${words[@]}" >"$private/usage.log" 2>&1
      status=$?
      expect "a mistake in the command ($mistake) is a usage error: exit 2, got $status" [ "$status" -eq 2 ]
      expect "a mistake in the command ($mistake) says why" grep -qE '^verify-release.sh: .+' "$private/usage.log"
      expect "a mistake in the command ($mistake) shows the usage" grep -q '^usage: verify-release.sh ' "$private/usage.log"
    done <<MISTAKES
--trusted-ref
--cert|A|--cert|B|$copy
--bogus|$copy
$copy|$copy
--trusted-ref|-x|$copy
--build||$copy
--cert||$copy
--build|--unconfined|$copy
$copy|--help
--trusted-ref|HEAD~0|$copy
--trusted-ref|HEAD|$copy
--trusted-ref|main|$copy
--trusted-ref|refs/tags/v1|$copy
--trusted-ref|origin/main^{commit}|$copy
|
MISTAKES
    expect "no folder named --unconfined was made" [ ! -e "$user/--unconfined" ] && [ ! -e ./--unconfined ]
    # Ctrl-C while the rebuild runs: one line, status 130, the confined
    # rebuild ended with verify, and no half rebuild left to be used again.
    # The private folder starts with a rebuild recorded from another tree (as
    # a checkout with a replace ref once made it), its program not the
    # commit's: verify must build afresh rather than use it.
    from_rebuild "$state/verify-interrupted" &&
      sed -i "s/^tree .*/tree $(git -C "$root" rev-parse "$head_commit~1^{tree}")/" \
        "$state/verify-interrupted/rebuilt-from" &&
      printf 'not the program' >"$state/verify-interrupted/rebuild/dist/Sorvane.exe" || bad "could not change the rebuild"
    /usr/bin/python3 - "$state/verify-interrupted" "$verify" --cert "$private/publisher.cer" \
      --tsa-root "$keys/tsa-root.pem" --build "$state/verify-interrupted" "$copy" <<'PY' || failed=1
import os, signal, subprocess, sys
private, command = sys.argv[1], sys.argv[2:]
# A shell starts a background job with SIGINT ignored; a terminal's Ctrl-C
# reaches a program that has it at its default.
run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
lines = []
for line in run.stdout:
    lines.append(line.rstrip("\n"))
    if line.startswith("--   rebuild: building commit "):
        run.send_signal(signal.SIGINT)
status = run.wait()
print("\n".join(lines))
ends = [line for line in lines if line.startswith(("FAIL ", "STOP "))]
checks = [("a rebuild recorded from another tree is not used, one is begun",
           any(line.startswith("--   rebuild: building commit ") for line in lines)
           and not any("used again" in line for line in lines), "no fresh rebuild"),
          ("exit 130", status == 130, "exit %d" % status),
          ("one last line, STOP interrupted", ends == lines[-1:] and lines[-1].startswith("STOP interrupted: "),
           repr(lines[-1:])),
          ("no traceback", not any("Traceback" in line for line in lines), "a traceback"),
          ("no rebuild recorded", not os.path.exists(os.path.join(private, "rebuilt-from")), "rebuilt-from"),
          ("the folder still verify's own", os.path.exists(os.path.join(private, ".sorvane-verify")), "no mark")]
failed = False
for what, good, got in checks:
    print("%s Ctrl-C during the rebuild: %s%s" % ("ok  " if good else "FAIL", what, "" if good else ", got " + got))
    failed |= not good
left = subprocess.run(["pgrep", "-f", "sorvane-verify"], capture_output=True, text=True).stdout.split()
print("%s Ctrl-C during the rebuild: nothing confined left running%s" % ("FAIL" if left else "ok  ",
                                                                         ", got %s" % left if left else ""))
sys.exit(1 if failed or left else 0)
PY
    ;;

  confined)
    # A trusted commit (the user's origin/main moved to it) whose release
    # command reaches for what a build never needs: homes, sockets of the
    # host's under /var/tmp and /run, and 127.0.0.1. A listener on each
    # records whatever reaches it; it ends when its input closes.
    listener=$private/listener
    mkfifo "$listener.ready" "$listener.stdin"
    /usr/bin/python3 - "$listener" <<'PY' &
import os, socket, sys, threading
base = sys.argv[1]
paths = ["/var/tmp/sorvane-probe-%d.sock" % os.getpid(), "/run/sorvane-probe-%d.sock" % os.getpid()]
servers = []
for path in paths:
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    os.chmod(path, 0o777)
    servers.append(server)
tcp = socket.socket()
tcp.bind(("127.0.0.1", 0))
servers.append(tcp)
heard = open(base + ".heard", "w")


def serve(server):
    server.listen()
    while True:
        connection, _ = server.accept()
        heard.write("%s: %r\n" % (server.getsockname(), connection.recv(100)))
        heard.flush()


for server in servers:
    threading.Thread(target=serve, args=(server,), daemon=True).start()
with open(base + ".ready", "w") as ready:
    ready.write("%s %s %d\n" % (paths[0], paths[1], tcp.getsockname()[1]))
try:
    with open(base + ".stdin") as closing:
        closing.read()
finally:
    for path in paths:
        os.remove(path)
PY
    read -r var_socket run_socket port <"$listener.ready"
    exec 3>"$listener.stdin"
    checkout=$private/confined-checkout
    user_checkout "$checkout" || bad "could not make the checkout"
    # Root-only files where a machine keeps secrets: a repository's
    # password (apt's auth.conf.d), a private key (/etc/ssl/private), and one
    # in a folder the rebuild is shown (apt.conf.d), which only an
    # unprivileged user on the host cannot read. Removed when the test ends.
    canaries=("/etc/apt/auth.conf.d/sorvane-canary-$$.conf" "/etc/ssl/private/sorvane-canary-$$.pem"
      "/etc/apt/apt.conf.d/99sorvane-canary-$$")
    # The second user, an ordinary one, made for this test and removed after.
    other=sorvane-t$$
    trap 'rm -rf "$private"; rm -f "${canaries[@]}"; userdel "$other" 2>/dev/null' EXIT
    for canary in "${canaries[@]}"; do
      (umask 077 && echo "// sorvane canary: a secret the rebuild must not read" >"$canary") ||
        bad "could not plant $canary"
    done
    probe=$(cat <<SH
#!/bin/bash
# scripts/release.sh --commit C --out DIR --build DIR
out=\$(dirname "\$4")
mkdir -p "\$out"
{
  echo "uid \$(id -u)"
  ls -A /root >/dev/null 2>&1 && echo "read /root" || echo "no /root"
  [ -n "\$(ls -A /home 2>/dev/null)" ] && echo "read /home" || echo "no /home"
  [ -e /var/tmp ] && echo "sees /var/tmp" || echo "no /var/tmp"
  for folder in /etc/ssl/private /etc/apt/auth.conf.d; do
    [ -e "\$folder" ] && echo "sees \$folder" || echo "no \$folder"
  done
  for canary in ${canaries[*]}; do
    cat "\$canary" >/dev/null 2>&1 && echo "read \$canary" || echo "did not read \$canary"
  done
  python3 - <<'PROBE'
import socket
for family, where in ((socket.AF_UNIX, "$var_socket"), (socket.AF_UNIX, "$run_socket"),
                      (socket.AF_INET, ("127.0.0.1", $port))):
    try:
        s = socket.socket(family)
        s.settimeout(5)
        s.connect(where)
        s.sendall(b"from the rebuild")
        print("reached", where)
    except OSError as error:
        print("could not reach", where, error.__class__.__name__)
PROBE
} >"\$out/probe.txt" 2>&1
echo "error: probed, see \$out/probe.txt"
exit 1
SH
)
    probing=$(commit_with_script "$checkout" "a release command that reaches for the host" "$probe" scripts/release.sh) &&
      git -C "$checkout" update-ref refs/remotes/origin/main "$probing" || bad "could not make the probing commit"
    # The signed test release, named as that commit's, its signatures
    # removed: an unsigned release, which reaches the rebuild with no
    # publisher to name.
    copy=$private/download
    cp -r "$signed" "$copy" && exe_unsigned "$copy" && with_commit "$copy" "$probing" && rm "$copy/SHA256SUMS.sig" ||
      bad "could not make the download"
    # The ordinary user's own checkout, download and private folder, in a
    # folder it can reach.
    useradd --system --no-create-home --shell /usr/sbin/nologin "$other" || bad "could not make the user $other"
    theirs=$(mktemp -d) && chmod 0755 "$theirs" && cp -a "$checkout" "$theirs/checkout" && cp -r "$copy" "$theirs/download" &&
      cp "$keys/tsa-root.pem" "$theirs/" && chown -R "$other:" "$theirs" || bad "could not give $other a checkout"
    trap 'rm -rf "$private" "$theirs"; rm -f "${canaries[@]}"; userdel "$other" 2>/dev/null' EXIT
    rm -rf "$state/verify-confined"
    for who in root "$other"; do
      if [ "$who" = root ]; then
        folder=$state/verify-confined
        "$checkout/scripts/verify-release.sh" --tsa-root "$keys/tsa-root.pem" --build "$folder" "$copy" \
          >"$private/verify-$who.log" 2>&1
      else
        folder=$theirs/build
        runuser -u "$other" -- "$theirs/checkout/scripts/verify-release.sh" --tsa-root "$theirs/tsa-root.pem" \
          --build "$folder" "$theirs/download" >"$private/verify-$who.log" 2>&1
      fi
      status=$?
      cat "$private/verify-$who.log"
      echo "-- what the release command found, verify run by $who:"
      cat "$folder/rebuild/probe.txt"
      expect "$who: the probing release command ran and failed (exit 3, got $status)" [ "$status" -eq 3 ]
      expect "$who: verify says it ran confined" \
        grep -q "^--   input: tools and the commit's scripts run confined" "$private/verify-$who.log"
      expect "$who: the rebuild's failure names the folder on the host, not in the sandbox" \
        grep -qF "STOP rebuild: the commit's scripts/release.sh failed here: error: probed, see $folder/rebuild/probe.txt" \
        "$private/verify-$who.log"
      for line in "no /root" "no /home" "no /var/tmp" "no /etc/ssl/private" "no /etc/apt/auth.conf.d" \
        "could not reach $var_socket" "could not reach $run_socket" "could not reach ('127.0.0.1', $port)"; do
        expect "$who: inside the rebuild, $line" grep -qF "$line" "$folder/rebuild/probe.txt"
      done
      for canary in "${canaries[@]}"; do
        expect "$who: the rebuild did not read the root-only $canary" grep -qF "did not read $canary" \
          "$folder/rebuild/probe.txt"
      done
      expect "$who: inside the rebuild the user is not root" grep -qE "^uid [1-9]" "$folder/rebuild/probe.txt"
    done
    exec 3>&-
    wait
    expect "no message from the rebuild reached the host" [ ! -s "$listener.heard" ]
    ;;

  fuzz)
    /usr/bin/python3 "$here/fuzz_readers.py" "$signed" 3000 22 || failed=1
    ;;

  *)
    echo "usage: $0 genuine|hostile|mistakes|confined|fuzz STATE-FOLDER" >&2
    exit 2
    ;;
esac
exit $failed
