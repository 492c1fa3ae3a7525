#!/usr/bin/env bash
# Writes the README.txt of a release's zip to standard output, with CRLF line
# ends, since it is read on Windows. The release command writes it, and the
# verify command writes it again to see that a download's is the same word for
# word: its advice on the publisher is what an attacker would rewrite.
#
#   release/note.sh VERSION HOMEPAGE COMMIT signed|unsigned
set -euo pipefail
[ $# -eq 4 ] && [[ "$4" =~ ^(signed|unsigned)$ ]] ||
  { echo "usage: $0 VERSION HOMEPAGE COMMIT signed|unsigned" >&2; exit 2; }
version=$1
homepage=$2
commit=$3

# Signed: the program's signature first, then the signature of SHA256SUMS
# (Windows' own OpenSSH client; cmd feeds the file byte for byte, which
# Windows PowerShell 5.1 cannot), then the hashes it lists.
if [ "$4" = signed ]; then
  signature="    Get-AuthenticodeSignature .\\Sorvane.exe
  must show Status \"Valid\" and our name as the signer; the file's
  Properties > Digital Signatures tab shows the same. The administrator
  prompt then names us as the publisher; \"Unknown publisher\" there means the
  file is not the one we signed.

  SHA256SUMS.sig, published beside the download, is our signature of
  SHA256SUMS, made with the same key. With allowed_signers from our page,
  Windows' OpenSSH client (Windows 10 2004 and later, Windows 11) checks it:
    cmd /c \"ssh-keygen -Y verify -f allowed_signers -I sorvane-release -n file -s SHA256SUMS.sig < SHA256SUMS\"
  must print: Good \"file\" signature for sorvane-release
  Only then do the hashes in SHA256SUMS tell that a file is ours:"
else
  signature="  This build is not signed: Get-AuthenticodeSignature shows \"NotSigned\",
  and the administrator prompt names the publisher as unknown. Trust it only
  if its hashes match those published by whoever built it:"
fi

sed 's/$/\r/' <<EOF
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
$signature
    Get-FileHash .\\Sorvane-$version.zip -Algorithm SHA256
    Get-FileHash .\\Sorvane.exe -Algorithm SHA256
  Each hash must equal the one next to the file's name in SHA256SUMS,
  published beside the download.

Built from commit $commit.
EOF
