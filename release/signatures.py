"""The publisher's signatures: who the publisher is (its certificate and
chain, the pinned timestamp roots, the signers of SHA256SUMS), the signature
of SHA256SUMS, Sorvane.exe's Authenticode signature and its RFC 3161
timestamp. The tools that check them (ssh-keygen, osslsigncode, openssl)
read only what verify's readers accepted, confined.

Reads of a run: options, work, download, jail, files; fills in
publisher_chain, tsa_roots, tsa_roots_name, signers, sums_signed, signed,
table_at."""

import base64
import hashlib
import os
import re

import readers
from download import ROOT, write
from outcome import Refused, escaped_lines, fail, note, ok, show, stop

IDENTITY = os.path.join(ROOT, "release", "identity")
PRINCIPAL = "sorvane-release"
CERT_LIMIT = readers.MIB


def read_own(path, check, what):
    """A file of the verifier's own choosing (it may be a link)."""
    try:
        with open(path, "rb") as f:
            data = f.read(CERT_LIMIT + 1)
    except OSError as error:
        stop(check, "cannot read %s %s (%s)" % (what, show(path), error.strerror))
    if len(data) > CERT_LIMIT:
        stop(check, "%s %s is larger than %d bytes" % (what, show(path), CERT_LIMIT))
    return data


PEM_CERT = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n([A-Za-z0-9+/=\r\n]+?)-----END CERTIFICATE-----")


def certificates_in(data, check, what):
    """The DER certificates of a PEM file, or of one or more DER certificates
    back to back; and whether it was DER."""
    found = [base64.b64decode(re.sub(rb"\s", b"", body)) for body in PEM_CERT.findall(data)]
    was_der = False
    if not found:
        was_der = True
        offset = 0
        try:
            while offset < len(data):
                node = readers.der(data, offset, len(data))
                found.append(data[offset : node.end])
                offset = node.end
        except ValueError:
            found = []
    if not found:
        stop(check, "%s holds no certificate, neither PEM nor DER" % what)
    try:
        return [readers.read_certificate(der, what) for der in found], was_der
    except Refused as refusal:
        stop(check, str(refusal).split(": ", 1)[1])


def chain_problem(chain):
    """What is missing from a chain given with --cert, or None: each
    certificate must be issued by the next, up to a root, which issues its
    own."""
    for lower, upper in zip(chain, chain[1:]):
        if lower.issuer != upper.subject:
            return "%s is not issued by the certificate after it (%s): give the chain in order" % (
                lower.name, upper.name)
    if chain[-1].issuer != chain[-1].subject:
        return ("it ends with %s, which a certificate above it issued: the certificates above it, up to the root, "
                "are needed in the same file, after it" % chain[-1].name)
    return None


def pem(certificates):
    out = []
    for certificate in certificates:
        body = base64.b64encode(certificate.der).decode()
        out.append("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" %
                   "\n".join(body[i : i + 64] for i in range(0, len(body), 64)))
    return "".join(out).encode()


def identity(run):
    cert = run.options.get("cert")
    run.committed_publisher = os.path.join(IDENTITY, "publisher.pem")
    if cert is None and os.path.exists(run.committed_publisher):
        cert = run.committed_publisher
    run.publisher_chain = None
    if cert is not None:
        what = "the publisher's certificate %s" % show(cert)
        chain, was_der = certificates_in(read_own(cert, "signature", "the publisher's certificate"),
                                         "signature", what)
        if was_der:
            note("signature", "%s is DER; read as DER (the project publishes PEM)" % show(cert))
        problem = chain_problem(chain)
        if problem:
            stop("signature", "%s cannot be checked: %s" % (what, problem))
        run.publisher_chain = chain
        write(run.work, "publisher-chain.pem", pem(chain))
    tsa = run.options.get("tsa_root") or os.path.join(IDENTITY, "tsa-roots.pem")
    run.tsa_roots = False
    if os.path.exists(tsa) or run.options.get("tsa_root"):
        roots, _ = certificates_in(read_own(tsa, "timestamp", "the timestamp roots"), "timestamp",
                                   "the timestamp roots %s" % show(tsa))
        write(run.work, "tsa-roots.pem", pem(roots))
        run.tsa_roots = True
        run.tsa_roots_name = tsa
    signers = run.options.get("sums_signers")
    run.signers = False
    if signers is not None:
        write(run.work, "allowed_signers", read_own(signers, "sums-signature", "the allowed signers"))
        run.signers = True
    elif run.options.get("cert") is not None or (
            run.publisher_chain and not os.path.exists(os.path.join(IDENTITY, "allowed_signers"))):
        signers_from_certificate(run)
        run.signers = True
    elif os.path.exists(os.path.join(IDENTITY, "allowed_signers")):
        write(run.work, "allowed_signers",
              read_own(os.path.join(IDENTITY, "allowed_signers"), "sums-signature", "the allowed signers"))
        run.signers = True


def signers_from_certificate(run):
    """The publisher's key in allowed_signers form: one key signs the
    program and the sums."""
    write(run.work, "publisher.pem", pem(run.publisher_chain[:1]))
    status, key = run.jail.run("sums-signature", ["openssl", "x509", "-pubkey", "-noout", "-in",
                                                   "publisher.pem"], cwd="work")
    if status != 0:
        stop("sums-signature", "cannot read the public key of the publisher's certificate")
    write(run.work, "publisher-key.pem", key)
    status, openssh = run.jail.run("sums-signature", ["ssh-keygen", "-i", "-m", "PKCS8", "-f",
                                                       "publisher-key.pem"], cwd="work")
    if status != 0 or not re.fullmatch(rb"[a-z0-9-]+ [A-Za-z0-9+/=]+\n?", openssh):
        stop("sums-signature", "the publisher's certificate holds a key OpenSSH cannot use")
    write(run.work, "allowed_signers", b'%s namespaces="file" %s\n' % (PRINCIPAL.encode(), openssh.strip()))


def no_publisher():
    return ("no publisher is committed yet (release/identity/publisher.pem is absent): give the publisher's "
            "certificate with --cert")


def sums_signature(run, sums, signature):
    check = "sums-signature"
    run.sums_signed = False
    if signature is None:
        if run.publisher_chain is not None or run.signers:
            fail(check, "SHA256SUMS is not signed (no SHA256SUMS.sig), but the publisher signs its releases")
        note(check, "none, and no publisher is committed yet: an unsigned release")
        return
    key_type = readers.parse_sums_signature(signature)
    if not run.signers:
        fail(check, "SHA256SUMS is signed, but " + no_publisher())
    write(run.download, "SHA256SUMS.sig", signature)
    status, lines = ssh_verify(run, os.path.join(run.download, "SHA256SUMS"))
    if status != 0 and b"\r\n" in sums:
        # A copy that went through a Windows tool has CRLF line ends; the
        # signature is of the same text with LF ones.
        unix = write(run.work, "SHA256SUMS.lf", sums.replace(b"\r\n", b"\n"))
        status, unix_lines = ssh_verify(run, unix)
        if status == 0:
            lines = unix_lines
            note(check, "SHA256SUMS has Windows line ends; the signature holds for the same text with Unix ones")
    if status != 0 or not any(line.startswith('Good "file" signature for %s' % PRINCIPAL) for line in lines):
        fail(check, "SHA256SUMS.sig is not the publisher's signature of SHA256SUMS (ssh-keygen: %s)" %
             (lines[-1] if lines else "exit %d" % status))
    good = [line for line in lines if line.startswith("Good")][0]
    run.sums_signed = True
    ok(check, "SHA256SUMS is signed by the publisher (%s key; %s)" % (key_type, good))


def ssh_verify(run, path):
    with open(path, "rb") as data:
        status, output = run.jail.run("sums-signature", ["ssh-keygen", "-Y", "verify", "-f", "allowed_signers",
                                                          "-I", PRINCIPAL, "-n", "file", "-s",
                                                          "../download/SHA256SUMS.sig"], stdin=data, cwd="work")
    return status, escaped_lines(output)


def authenticode(run):
    exe = run.files["Sorvane.exe"]
    pkcs7, run.table_at = readers.certificate_table(exe)
    run.signed = pkcs7 is not None
    if not run.signed:
        if run.publisher_chain is not None:
            fail("signature", "Sorvane.exe is not signed, but the publisher signs its releases")
        note("signature", "none; this is an unsigned release")
        return
    if run.publisher_chain is None:
        fail("signature", "Sorvane.exe is signed, but " + no_publisher())
    signature = readers.Signature(pkcs7)
    publisher = run.publisher_chain[0]
    if signature.signer.der != publisher.der:
        fail("signature", "Sorvane.exe is signed, but not with the publisher's certificate (signer %s)" %
             signature.signer.name)
    pinned = [c.der for c in run.publisher_chain]
    for certificate in signature.signed.certificates:
        if certificate.der not in pinned:
            fail("signature", "Sorvane.exe's signature carries a certificate outside the publisher's chain: %s" %
                 certificate.name)
    write(run.work, "signature.p7", pkcs7)
    # The timestamp first: osslsigncode checks the chain at the time the
    # timestamp names, and would blame the signature for a false time.
    timestamp(run, signature)
    command = ["osslsigncode", "verify", "-CAfile", "work/publisher-chain.pem", "-require-leaf-hash",
               "sha256:" + hashlib.sha256(publisher.der).hexdigest(), "-in", "download/Sorvane.exe"]
    if run.tsa_roots:
        command[4:4] = ["-TSA-CAfile", "work/tsa-roots.pem"]
    status, output = run.jail.run("signature", command)
    lines = escaped_lines(output, 400)
    if status != 0 or "Signature verification: ok" not in lines:
        fail("signature", "Sorvane.exe's signature does not verify with the publisher's certificate (%s)" %
             next((line for line in reversed(lines) if "fail" in line.lower() or "error" in line.lower()),
                  "osslsigncode exit %d" % status))
    ok("signature", "valid, one signer, the publisher's chain only, no revocation lists, nothing unsigned but a "
       "timestamp (%s)" % publisher.name)


def timestamp(run, signature):
    check = "timestamp"
    stamp = signature.timestamp()
    if stamp is None:
        fail(check, "Sorvane.exe's signature carries no RFC 3161 timestamp: without one it stops verifying when "
             "the certificate expires, and a release is stamped")
    if not run.tsa_roots:
        stop(check, "no timestamp roots are pinned: release/identity/tsa-roots.pem is absent; give --tsa-root")
    signer = signature.signer
    when = stamp.time.strftime("%Y-%m-%d %H:%M:%S UTC")
    if not signer.not_before <= stamp.time <= signer.not_after:
        fail(check, "Sorvane.exe was stamped at %s, outside its certificate's validity (%s to %s)" %
             (when, signer.not_before.strftime("%Y-%m-%d %H:%M:%S"), signer.not_after.strftime("%Y-%m-%d %H:%M:%S")))
    write(run.work, "timestamp.der", stamp.der)
    write(run.work, "signature-value", signature.signed.signature_value)
    write(run.work, "timestamp-certs.pem", pem(stamp.signed.certificates))
    epoch = int(stamp.time.timestamp())
    # Plain names in the private folder: openssl reads -untrusted as a
    # list, split at commas and spaces.
    status, output = run.jail.run(check, ["openssl", "ts", "-verify", "-token_in", "-in", "timestamp.der",
                                           "-data", "signature-value", "-CAfile", "tsa-roots.pem", "-untrusted",
                                           "timestamp-certs.pem", "-attime", str(epoch)], cwd="work")
    lines = escaped_lines(output)
    if status != 0 or "Verification: OK" not in lines:
        reason = next((line for line in lines if "error" in line.lower() or "fail" in line.lower()), "")
        fail(check, "Sorvane.exe's timestamp from %s does not verify against the pinned timestamp roots %s%s" %
             (stamp.authority.name, show(run.tsa_roots_name), " (%s)" % reason if reason else ""))
    ok(check, "%s, by %s (pinned root %s), within the certificate's validity" %
       (when, stamp.authority.name, stamp.chain[-1].name))
