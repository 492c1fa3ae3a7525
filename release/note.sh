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
# (OpenSSH's ssh-keygen -Y verify, which came with OpenSSH 8.1; cmd feeds the
# file byte for byte, which Windows PowerShell 5.1 cannot), then the hashes.
# The quoted "Unknown publisher" sentence stays on one line: the verify
# tests rewrite it in a download to see that verify refuses the change.
if [ "$4" = signed ]; then
  signature="    Get-AuthenticodeSignature .\\Sorvane.exe
  must show Status \"Valid\". Anything else: do not run it. The signer
  must be the publisher named on our page, with the certificate thumbprint
  given there; the file's Properties > Digital Signatures tab shows the same.
  The administrator prompt then names us as the publisher;
  \"Unknown publisher\" there means the file is not the one we signed.

  SHA256SUMS.sig, published beside the download, is our signature of
  SHA256SUMS, made with the same key. Checking it takes OpenSSH 8.1 or later
  (ssh -V says which you have; Windows 10 2004 and 20H2 ship 7.7, which
  cannot). An administrator adds Windows' own client with
    Add-WindowsCapability -Online -Name OpenSSH.Client~~~~0.0.1.0
  With allowed_signers from our page, in the same folder:
    cmd /c \"ssh-keygen -Y verify -f allowed_signers -I sorvane-release -n file -s SHA256SUMS.sig < SHA256SUMS\"
  must print a line that begins with
    Good \"file\" signature for sorvane-release
  and end with \$LASTEXITCODE 0; the key fingerprint on that line must be
  the one on our page. \"Could not verify signature.\" means SHA256SUMS is
  not the one we signed. Only then do the hashes in SHA256SUMS tell that a
  file is ours (without an OpenSSH 8.1 client, they tell only that the
  files match the SHA256SUMS you have):"
else
  signature="  This build is not signed: Get-AuthenticodeSignature shows \"NotSigned\",
  and the administrator prompt names the publisher as unknown. SmartScreen
  warns at the first start (More info, then Run anyway); Windows 11 with
  Smart App Control on blocks it. Trust it only if you built it yourself,
  or rebuilt it from its commit with scripts/verify-release.sh from the
  sources, or if its hashes match those published by whoever built it:"
fi

sed 's/$/\r/' <<EOF
Sorvane $version
$homepage

Sorvane lets an administrator choose, with seven check boxes, on which kinds
of drives Windows' AutoRun/AutoPlay is switched off.

Starting it
  Sorvane.exe is the whole program: no installer, nothing else to copy. It
  needs Windows 7 with Service Pack 1 and update KB2533623, or any later
  Windows. Put it anywhere and start it. Windows asks for administrator
  rights every time, because the setting lives in the machine's part of the
  registry. Restart the computer after Apply.

Undoing it
  Unticking every box stores 0, which turns AutoRun on for network drives
  and drives of unknown type too. To return to "not configured", delete the
  value for the machine and for the user, as administrator, and restart:
    reg delete "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer" /v NoDriveTypeAutoRun /f
    reg delete "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer" /v NoDriveTypeAutoRun /f

Checking that it is the file we published
  In PowerShell, in the folder that holds the files:
$signature
    Get-FileHash .\\Sorvane-$version.zip -Algorithm SHA256
    Get-FileHash .\\Sorvane.exe -Algorithm SHA256
  Each hash must equal the one next to the file's name in SHA256SUMS,
  published beside the download.

Built from commit $commit.
EOF
