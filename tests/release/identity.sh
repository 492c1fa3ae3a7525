#!/usr/bin/env bash
# The signed test release's identity, in a private temporary folder K:
#
#   identity.sh make K      K must exist and be empty
#   identity.sh forget K    stops K's local authority, deletes K
#
# make writes into K (all throwaway, all deleted by forget):
#   tokens/, softhsm2.conf  a SoftHSM2 token "sorvane-test" whose RSA-3072 key
#                           "publisher" was generated inside it and is never
#                           extractable, as a publisher's hardware key is
#   pin                     the token's PIN (tests only)
#   token.env               sourceable: SOFTHSM2_CONF and the release's
#                           SORVANE_SIGN_PKCS11_MODULE, _KEY and _CERT
#   ca.pem, ca-key.pem      a throwaway root, valid 30 days
#   publisher.pem           the token key's code-signing certificate from that
#                           root (30 days), then the root
#   allowed_signers         the token key for SHA256SUMS.sig, principal
#                           sorvane-release
#   tsa-root.pem, tsa-signer.pem, tsa-signer-key.pem
#                           a local RFC 3161 authority (10 years), serving at
#                           the URL in tsa.url until forget stops it
#   other-tsa-root.pem, other-tsa-signer.pem, other-tsa-signer-key.pem
#                           an authority that no one pins (no server: stamp
#                           with osslsigncode -TSA-certs/-TSA-key/-TSA-time)
#   impostor.pem, impostor.p12, password
#                           another publisher from the same root, as valid as
#                           ours, in a PKCS#12 file under that password
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
module=/usr/lib/softhsm/libsofthsm2.so
token=sorvane-test
key_uri="pkcs11:token=$token;object=publisher;type=private"
fail() { echo "identity: $*" >&2; exit 1; }
[ $# -eq 2 ] && [ -d "$2" ] || fail "usage: $0 make|forget EXISTING-FOLDER"
keys=$(cd "$2" && pwd -P)

# The authority's process, only if it is the one that serves this folder.
stop_authority() {
  local pid
  pid=$(cat "$keys/tsa.pid" 2>/dev/null) || return 0
  [[ "$pid" =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$keys/tsa/openssl.cnf" ||
    return 0
  kill "$pid"
}

case "$1" in
  forget)
    stop_authority
    rm -rf "$keys"
    exit 0
    ;;
  make) ;;
  *) fail "usage: $0 make|forget EXISTING-FOLDER" ;;
esac
[ -z "$(ls -A "$keys")" ] || fail "$keys is not empty"
umask 077
cd "$keys"
quiet() { "$@" >/dev/null 2>"$keys/last.log" || fail "$1 failed: $(cat "$keys/last.log")"; }

# A certificate from CA for the request: issue CSR OUT CA CA-KEY DAYS EXTENSIONS...
issue() {
  local csr=$1 out=$2 ca=$3 ca_key=$4 days=$5
  shift 5
  printf '%s\n' "$@" >"$out.ext"
  quiet openssl x509 -req -in "$csr" -CA "$ca" -CAkey "$ca_key" -set_serial "0x$(openssl rand -hex 8)" \
    -days "$days" -sha256 -extfile "$out.ext" -out "$out"
  rm "$out.ext" "$csr"
}
root() {  # name, days: NAME.pem and NAME-key.pem, a self-signed root
  quiet openssl req -x509 -newkey rsa:2048 -sha256 -days "$2" -nodes -keyout "$1-key.pem" -out "$1.pem" \
    -subj "/CN=Sorvane test $1" -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
}
request() {  # name: NAME.csr and NAME-key.pem, a key made here
  quiet openssl req -new -newkey rsa:2048 -nodes -keyout "$1-key.pem" -out "$1.csr" -subj "/CN=Sorvane test $1"
}
# Each element is one openssl -addext value, whose commas are its own.
# shellcheck disable=SC2054
code_signing=(basicConstraints=critical,CA:false keyUsage=critical,digitalSignature extendedKeyUsage=codeSigning)
# shellcheck disable=SC2054  # as above
time_stamping=(basicConstraints=critical,CA:false keyUsage=critical,digitalSignature,nonRepudiation
  extendedKeyUsage=critical,timeStamping)

openssl rand -hex 16 >pin
openssl rand -hex 16 >so-pin
openssl rand -hex 16 >password

# The token, and the publisher's certificate for its key: the request is
# signed inside the token, the PIN read from its file by OpenSSL's prompt.
mkdir tokens
printf '%s\n' "directories.tokendir = $keys/tokens" 'objectstore.backend = file' 'log.level = ERROR' >softhsm2.conf
export SOFTHSM2_CONF=$keys/softhsm2.conf
quiet /usr/bin/python3 "$here/softhsm-token.py" make "$module" "$token" pin so-pin publisher
rm so-pin
root ca 30
quiet env PKCS11_MODULE_PATH=$module openssl req -new -engine pkcs11 -keyform engine -key "$key_uri" \
  -passin "file:$keys/pin" -subj "/CN=Sorvane test publisher" -out publisher.csr
issue publisher.csr publisher-leaf.pem ca.pem ca-key.pem 30 "${code_signing[@]}"
cat publisher-leaf.pem ca.pem >publisher.pem
rm publisher-leaf.pem
openssl x509 -in publisher.pem -pubkey -noout >publisher-public.pem
echo "sorvane-release namespaces=\"file\" $(ssh-keygen -i -m PKCS8 -f publisher-public.pem)" >allowed_signers
{
  printf 'export %s=%q\n' SOFTHSM2_CONF "$SOFTHSM2_CONF" SORVANE_SIGN_PKCS11_MODULE "$module" \
    SORVANE_SIGN_KEY "$key_uri" SORVANE_SIGN_CERT "$keys/publisher.pem"
} >token.env

# The impostor: another publisher, issued by the same root.
request impostor
issue impostor.csr impostor-leaf.pem ca.pem ca-key.pem 30 "${code_signing[@]}"
cat impostor-leaf.pem ca.pem >impostor.pem
rm impostor-leaf.pem
quiet openssl pkcs12 -export -inkey impostor-key.pem -in impostor.pem -out impostor.p12 -passout "file:$keys/password"
rm impostor-key.pem

# Two authorities, each a root and a signer; only the first serves.
for authority in tsa other-tsa; do
  root "$authority-root" 3650
  request "$authority-signer"
  issue "$authority-signer.csr" "$authority-signer.pem" "$authority-root.pem" "$authority-root-key.pem" 3650 \
    "${time_stamping[@]}"
  rm "$authority-root-key.pem"
done
mkdir tsa
echo 01 >tsa/serial
cat >tsa/openssl.cnf <<EOF
[ tsa ]
default_tsa = local
[ local ]
serial = $keys/tsa/serial
crypto_device = builtin
signer_cert = $keys/tsa-signer.pem
signer_key = $keys/tsa-signer-key.pem
certs = $keys/tsa-root.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.311.99.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF

# The authority prints "PORT PID" once its socket is bound: reading that line
# is the wait. It lives two hours at most, should forget never run.
exec {ready}< <(exec /usr/bin/python3 "$here/tsa.py" "$keys/tsa/openssl.cnf" 7200 </dev/null 2>"$keys/tsa.log")
read -r port pid <&"$ready" || fail "the local time-stamping authority did not start: $(cat "$keys/tsa.log")"
exec {ready}<&-
echo "$pid" >tsa.pid
echo "http://127.0.0.1:$port/" >tsa.url
rm -f last.log
