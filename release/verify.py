#!/usr/bin/python3
"""Checks a downloaded release of Sorvane against the checkout it lives in,
byte for byte: every byte of the download is either rebuilt from the
release's commit or covered by the publisher's signature.

  verify.py [--cert FILE] [--tsa-root FILE] [--sums-signers FILE] [--build DIR] RELEASE-FOLDER

The checks, one line each ("ok   CHECK: ...", a note "--   CHECK: ...",
"FAIL CHECK: ..."; the first FAIL ends the run with exit status 1):
  input           the folders: the download outside the checkout and apart
                  from the private folder
  sums-signature  SHA256SUMS.sig is the publisher's signature of SHA256SUMS
                  (ssh-keygen -Y verify), before anything else is read
  checksums       SHA256SUMS lists the release's files, and each has its hash
  archive         the zip's structure, read before anything is inflated; the
                  exe and the record in it are the ones beside it
  record          the build record: the release command's fields in order,
                  the toolchain's packages, the commit README.txt names
  signature       one Authenticode signature that allows nothing it does not
                  need, made with the publisher's certificate
  timestamp       an RFC 3161 timestamp from a pinned authority, within the
                  signing certificate's validity
  commit          the release's commit is in this checkout's history
  toolchain       the record's packages against this machine's (notes)
  rebuild         a `git archive` export of that commit builds the release
                  again (its own scripts/release.sh --commit); the program,
                  without its signature, is that build byte for byte
  zip             the zip made again from the checked entries by the
                  release's own zip step is the download byte for byte

Identity: by default release/identity/ (publisher.pem, allowed_signers,
tsa-roots.pem); --cert, --sums-signers and --tsa-root name others.

The download is someone else's. It is read once, within size bounds and only
as plain files, into a private folder (--build, default build/verify): the
only place this command writes, besides a compiler cache. The readers in
release/readers.py accept its structure before openssl, osslsigncode,
ssh-keygen or diffoscope see it; those run with a time limit, without network
and in a read-only view of the machine (bubblewrap), and whatever they print
is escaped. A rebuild stays in the private folder and serves the next verify
of the same commit, source time and toolchain versions.
"""

import base64
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys

# Nothing in the checkout is written, not even the readers' bytecode.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import readers  # noqa: E402
import record  # noqa: E402
from readers import Refused, fail, show  # noqa: E402

ROOT = os.path.dirname(HERE)
IDENTITY = os.path.join(ROOT, "release", "identity")
PRINCIPAL = "sorvane-release"
CERT_LIMIT = readers.MIB
# What verify makes in its private folder; a folder holding anything else is
# someone's, not verify's, and is left alone.
PRIVATE = ["download", "source", "build", "dist", "work", "rebuilt-from"]
MARK = ".sorvane-verify"
TOOL_SECONDS = 60
REBUILD_SECONDS = 1800


def say(kind, check, message):
    print("%s %s: %s" % (kind, check, message), flush=True)


def ok(check, message):
    say("ok  ", check, message)


def note(check, message):
    say("--  ", check, message)


def escaped_lines(data, limit=200):
    """A tool's output, each line escaped: no control character, C0 or C1,
    reaches the terminal."""
    lines = data.split(b"\n")
    return [show(line.rstrip(b"\r"))[1:-1] for line in lines[:limit] if line.strip()]


class Confinement:
    """Runs a tool on the download's bytes: with a time limit, and where
    bubblewrap works, without network, in a read-only view of the machine with
    a private /tmp, writing only to the folders it is given."""

    def __init__(self):
        self.readable = []
        self.bwrap = shutil.which("bwrap")
        if self.bwrap:
            probe = subprocess.run(self.prefix([]) + ["true"], capture_output=True, timeout=TOOL_SECONDS)
            if probe.returncode != 0:
                self.bwrap = None

    def prefix(self, writable):
        command = [self.bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
                   "--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--die-with-parent",
                   "--new-session"]
        # After the private /tmp, so that a folder under /tmp stays seen.
        for folder in self.readable:
            command += ["--ro-bind", folder, folder]
        for folder in writable:
            command += ["--bind", folder, folder]
        return command + ["--"]

    def describe(self):
        if self.bwrap:
            return "bubblewrap: no network, a read-only view, a private /tmp"
        return "no bubblewrap here (install bubblewrap): a time limit only"

    def run(self, check, command, writable=(), stdin=None, timeout=TOOL_SECONDS, extra=None):
        full = (self.prefix(list(writable)) if self.bwrap else []) + command
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "HOME": "/nonexistent"}
        environment.update(extra or {})
        try:
            with subprocess.Popen(full, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
                                  start_new_session=True) as process:
                try:
                    output, _ = process.communicate(timeout=timeout)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, 9)
                    process.communicate()
                    fail(check, "%s took longer than %d s on the download; stopped" % (command[0], timeout))
        except OSError as error:
            fail(check, "cannot run %s (%s)" % (command[0], error.strerror))
        return process.returncode, output


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def read_bounded(folder_fd, name, limit, check, where):
    """The bytes of a regular file, never a link, device or pipe, up to limit."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY
    try:
        fd = os.open(name, flags, dir_fd=folder_fd)
    except FileNotFoundError:
        fail(check, "%s has no %s" % (where, show(name)))
    except OSError as error:
        if error.errno == 40:  # ELOOP: the name is a symbolic link
            fail(check, "%s in %s is a symbolic link, not a file" % (show(name), where))
        fail(check, "cannot open %s in %s (%s)" % (show(name), where, error.strerror))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            fail(check, "%s in %s is not a regular file" % (show(name), where))
        if info.st_size > limit:
            fail(check, "%s in %s is %d bytes, more than a release's %d" % (show(name), where, info.st_size, limit))
        chunks = []
        left = limit + 1
        while left > 0:
            chunk = os.read(fd, min(left, readers.MIB))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        data = b"".join(chunks)
        if len(data) > limit:
            fail(check, "%s in %s grew past %d bytes while being read" % (show(name), where, limit))
        return data
    finally:
        os.close(fd)


def read_own(path, check, what):
    """A file of the verifier's own choosing (it may be a link)."""
    try:
        with open(path, "rb") as f:
            data = f.read(CERT_LIMIT + 1)
    except OSError as error:
        fail(check, "cannot read %s %s (%s)" % (what, show(path), error.strerror))
    if len(data) > CERT_LIMIT:
        fail(check, "%s %s is larger than %d bytes" % (what, show(path), CERT_LIMIT))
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
        fail(check, "%s holds no certificate, neither PEM nor DER" % what)
    return [readers.read_certificate(der, what) for der in found], was_der


def pem(certificates):
    out = []
    for certificate in certificates:
        body = base64.b64encode(certificate.der).decode()
        out.append("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" %
                   "\n".join(body[i : i + 64] for i in range(0, len(body), 64)))
    return "".join(out).encode()


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "xb") as out:
        out.write(data)
    return path


class Verify:
    def __init__(self, options):
        self.options = options
        self.jail = Confinement()

    # ---- input and the private folder ----
    def folders(self):
        release = self.options["release"]
        if not os.path.isdir(release):
            fail("input", "%s is not a folder" % show(release))
        self.release = os.path.realpath(release)
        build = self.options.get("build", os.path.join(ROOT, "build", "verify"))
        if not build:
            fail("input", "--build is empty; name a folder")
        self.private = os.path.realpath(build)
        if inside(self.release, ROOT):
            fail("input", "the release folder %s lies inside the checkout %s; copy the download elsewhere: the "
                 "rebuild uses only the commit, and the checkout is not where a download belongs" %
                 (show(self.release), show(ROOT)))
        if inside(self.private, self.release):
            fail("input", "--build %s lies inside the release folder" % show(self.private))
        if inside(self.release, self.private):
            fail("input", "--build %s holds the release folder" % show(self.private))
        if inside(ROOT, self.private):
            fail("input", "--build %s holds the checkout" % show(self.private))
        if os.path.lexists(self.private):
            if os.path.islink(self.private) or not os.path.isdir(self.private):
                fail("input", "--build %s is not a folder" % show(self.private))
            held = set(os.listdir(self.private))
            if held and (MARK not in held or held - set(PRIVATE) - {MARK}):
                fail("input", "--build %s holds something other than verify's own files; not emptying it" %
                     show(self.private))
        os.makedirs(self.private, mode=0o700, exist_ok=True)
        os.chmod(self.private, 0o700)
        open(os.path.join(self.private, MARK), "a").close()
        # The rebuild (source, build, dist) stays until rebuild() knows whether
        # it can be used again.
        for name in ("download", "work"):
            shutil.rmtree(os.path.join(self.private, name), ignore_errors=True)
        for name in ("download", "work"):
            os.mkdir(os.path.join(self.private, name), 0o700)
        self.jail.readable = [self.private]
        self.download = os.path.join(self.private, "download")
        self.work = os.path.join(self.private, "work")
        note("input", "tools read the download confined (%s)" % self.jail.describe())

    # ---- identity ----
    def identity(self):
        cert = self.options.get("cert")
        self.committed_publisher = os.path.join(IDENTITY, "publisher.pem")
        if cert is None and os.path.exists(self.committed_publisher):
            cert = self.committed_publisher
        self.publisher_chain = None
        if cert is not None:
            what = "the publisher's certificate %s" % show(cert)
            chain, was_der = certificates_in(read_own(cert, "signature", "the publisher's certificate"),
                                             "signature", what)
            if was_der:
                note("signature", "%s is DER; read as DER (the project publishes PEM)" % show(cert))
            self.publisher_chain = chain
            self.chain_file = write(self.work, "publisher-chain.pem", pem(chain))
        tsa = self.options.get("tsa_root") or os.path.join(IDENTITY, "tsa-roots.pem")
        self.tsa_roots_file = None
        if os.path.exists(tsa) or self.options.get("tsa_root"):
            roots, _ = certificates_in(read_own(tsa, "timestamp", "the timestamp roots"), "timestamp",
                                       "the timestamp roots %s" % show(tsa))
            self.tsa_roots = roots
            self.tsa_roots_file = write(self.work, "tsa-roots.pem", pem(roots))
            self.tsa_roots_name = tsa
        signers = self.options.get("sums_signers")
        self.signers_file = None
        if signers is not None:
            self.signers_file = write(self.work, "allowed_signers",
                                      read_own(signers, "sums-signature", "the allowed signers"))
        elif self.options.get("cert") is not None or (
                self.publisher_chain and not os.path.exists(os.path.join(IDENTITY, "allowed_signers"))):
            self.signers_file = self.signers_from_certificate()
        elif os.path.exists(os.path.join(IDENTITY, "allowed_signers")):
            self.signers_file = write(self.work, "allowed_signers",
                                      read_own(os.path.join(IDENTITY, "allowed_signers"), "sums-signature",
                                               "the allowed signers"))

    def signers_from_certificate(self):
        """The publisher's key in allowed_signers form: one key signs the
        program and the sums."""
        leaf = write(self.work, "publisher.pem", pem(self.publisher_chain[:1]))
        status, key = self.jail.run("sums-signature", ["openssl", "x509", "-pubkey", "-noout", "-in", leaf])
        if status != 0:
            fail("sums-signature", "cannot read the public key of the publisher's certificate")
        key_file = write(self.work, "publisher-key.pem", key)
        status, openssh = self.jail.run("sums-signature", ["ssh-keygen", "-i", "-m", "PKCS8", "-f", key_file])
        if status != 0 or not re.fullmatch(rb"[a-z0-9-]+ [A-Za-z0-9+/=]+\n?", openssh):
            fail("sums-signature", "the publisher's certificate holds a key OpenSSH cannot use")
        return write(self.work, "allowed_signers",
                     b'%s namespaces="file" %s\n' % (PRINCIPAL.encode(), openssh.strip()))

    def no_publisher(self):
        return ("no publisher is committed yet (release/identity/publisher.pem is absent): give the publisher's "
                "certificate with --cert")

    # ---- the download, read once ----
    def intake(self):
        try:
            folder = os.open(self.release, os.O_RDONLY | os.O_DIRECTORY | os.O_NONBLOCK)
        except OSError as error:
            fail("input", "cannot open the release folder %s (%s)" % (show(self.release), error.strerror))
        try:
            sums = read_bounded(folder, "SHA256SUMS", readers.SUMS_LIMIT, "checksums", "the release folder")
            write(self.download, "SHA256SUMS", sums)
            signature = None
            if os.path.lexists(os.path.join(self.release, "SHA256SUMS.sig")):
                signature = read_bounded(folder, "SHA256SUMS.sig", readers.SUMS_SIGNATURE_LIMIT, "sums-signature",
                                         "the release folder")
            self.sums_signature(sums, signature)
            listed, self.version = readers.parse_sums(sums)
            self.listed = listed
            self.files = {}
            for name, digest in listed:
                limit = [row[1] for row in readers.names(readers.FILES, self.version) if row[0] == name][0]
                data = read_bounded(folder, name, limit, "checksums", "the release folder")
                actual = hashlib.sha256(data).hexdigest()
                if actual != digest:
                    fail("checksums", "%s does not match SHA256SUMS (its SHA-256 is %s)" % (name, actual))
                write(self.download, name, data)
                self.files[name] = data
        finally:
            os.close(folder)
        ok("checksums", "%s match SHA256SUMS" % ", ".join(name for name, _ in listed))

    def sums_signature(self, sums, signature):
        check = "sums-signature"
        if signature is None:
            if self.publisher_chain is not None or self.signers_file is not None:
                fail(check, "SHA256SUMS is not signed (no SHA256SUMS.sig), but the publisher signs its releases")
            note(check, "none, and no publisher is committed yet: an unsigned release")
            return
        key_type = readers.parse_sums_signature(signature)
        if self.signers_file is None:
            fail(check, "SHA256SUMS is signed, but " + self.no_publisher())
        sig = write(self.download, "SHA256SUMS.sig", signature)
        status, lines = self.ssh_verify(sig, os.path.join(self.download, "SHA256SUMS"))
        if status != 0 and b"\r\n" in sums:
            # A copy that went through a Windows tool has CRLF line ends; the
            # signature is of the same text with LF ones.
            unix = write(self.work, "SHA256SUMS.lf", sums.replace(b"\r\n", b"\n"))
            status, unix_lines = self.ssh_verify(sig, unix)
            if status == 0:
                lines = unix_lines
                note(check, "SHA256SUMS has Windows line ends; the signature holds for the same text with Unix ones")
        if status != 0 or not any(line.startswith('Good "file" signature for %s' % PRINCIPAL) for line in lines):
            fail(check, "SHA256SUMS.sig is not the publisher's signature of SHA256SUMS (ssh-keygen: %s)" %
                 (lines[-1] if lines else "exit %d" % status))
        good = [line for line in lines if line.startswith("Good")][0]
        ok(check, "SHA256SUMS is signed by the publisher (%s key; %s)" % (key_type, good))

    def ssh_verify(self, signature, path):
        with open(path, "rb") as data:
            status, output = self.jail.run("sums-signature", ["ssh-keygen", "-Y", "verify", "-f", self.signers_file,
                                                              "-I", PRINCIPAL, "-n", "file", "-s", signature],
                                           stdin=data)
        return status, escaped_lines(output)

    # ---- structure ----
    def archive(self):
        self.zipname = "Sorvane-%s.zip" % self.version
        self.recordname = "Sorvane-%s.buildinfo" % self.version
        self.entries = dict(readers.read_zip(self.files[self.zipname], self.version, self.zipname))
        for beside in ("Sorvane.exe", self.recordname):
            if self.entries[beside] != self.files[beside]:
                fail("archive", "the %s in %s is not the %s beside it" % (beside, self.zipname, beside))
        ok("archive", "%s holds exactly %s, back to back, nothing else; the exe and the record are the ones "
           "beside it" % (self.zipname, ", ".join(self.entries)))

    def record(self):
        self.record_fields = readers.read_record(self.files[self.recordname], record.FIELDS, record.TOOLCHAIN,
                                                 self.version)
        commit = self.record_fields["Commit"]
        named = readers.readme_commit(self.entries["README.txt"])
        if named != commit:
            fail("record", "the build record names commit %s, README.txt in %s names %s" %
                 (show(commit), self.zipname, show(named or "none")))
        if commit == "unknown":
            fail("record", "the release names no commit: it was made outside a checkout, and no one can rebuild it")
        if commit.endswith("-modified"):
            fail("record", "the release was built from %s with uncommitted changes: no one can rebuild it" %
                 commit[:40])
        self.commit = commit
        ok("record", "the release command's %d fields in order, the toolchain's %d packages, commit %s as in "
           "README.txt" % (len([f for f in record.FIELDS if f in self.record_fields]), len(record.TOOLCHAIN), commit))

    def signature(self):
        exe = self.files["Sorvane.exe"]
        pkcs7, self.table_at = readers.certificate_table(exe)
        self.signed = pkcs7 is not None
        if not self.signed:
            if self.publisher_chain is not None:
                fail("signature", "Sorvane.exe is not signed, but the publisher signs its releases")
            note("signature", "none; this is an unsigned release")
            return
        if self.publisher_chain is None:
            fail("signature", "Sorvane.exe is signed, but " + self.no_publisher())
        signature = readers.Signature(pkcs7)
        publisher = self.publisher_chain[0]
        if signature.signer.der != publisher.der:
            fail("signature", "Sorvane.exe is signed, but not with the publisher's certificate (signer %s)" %
                 signature.signer.name)
        pinned = [c.der for c in self.publisher_chain]
        for certificate in signature.signed.certificates:
            if certificate.der not in pinned:
                fail("signature", "Sorvane.exe's signature carries a certificate outside the publisher's chain: %s" %
                     certificate.name)
        self.pkcs7 = write(self.work, "signature.p7", pkcs7)
        # The timestamp first: osslsigncode checks the chain at the time the
        # timestamp names, and would blame the signature for a false time.
        self.timestamp(signature)
        command = ["osslsigncode", "verify", "-CAfile", self.chain_file, "-require-leaf-hash",
                   "sha256:" + hashlib.sha256(publisher.der).hexdigest(), "-in",
                   os.path.join(self.download, "Sorvane.exe")]
        if self.tsa_roots_file:
            command[4:4] = ["-TSA-CAfile", self.tsa_roots_file]
        status, output = self.jail.run("signature", command)
        lines = escaped_lines(output, 400)
        if status != 0 or "Signature verification: ok" not in lines:
            fail("signature", "Sorvane.exe's signature does not verify with the publisher's certificate (%s)" %
                 next((line for line in reversed(lines) if "fail" in line.lower() or "error" in line.lower()),
                      "osslsigncode exit %d" % status))
        ok("signature", "valid, one signer, the publisher's chain only, no revocation lists, nothing unsigned but a "
           "timestamp (%s)" % publisher.name)

    def timestamp(self, signature):
        check = "timestamp"
        stamp = signature.timestamp()
        if stamp is None:
            fail(check, "Sorvane.exe's signature carries no RFC 3161 timestamp: without one it stops verifying when "
                 "the certificate expires, and a release is stamped")
        if self.tsa_roots_file is None:
            fail(check, "no timestamp roots are pinned: release/identity/tsa-roots.pem is absent; give --tsa-root")
        signer = signature.signer
        when = stamp.time.strftime("%Y-%m-%d %H:%M:%S UTC")
        if not signer.not_before <= stamp.time <= signer.not_after:
            fail(check, "Sorvane.exe was stamped at %s, outside its certificate's validity (%s to %s)" %
                 (when, signer.not_before.strftime("%Y-%m-%d %H:%M:%S"), signer.not_after.strftime("%Y-%m-%d %H:%M:%S")))
        token = write(self.work, "timestamp.der", stamp.der)
        data = write(self.work, "signature-value", signature.signed.signature_value)
        untrusted = write(self.work, "timestamp-certs.pem", pem(stamp.signed.certificates))
        epoch = int(stamp.time.timestamp())
        status, output = self.jail.run(check, ["openssl", "ts", "-verify", "-token_in", "-in", token, "-data", data,
                                               "-CAfile", self.tsa_roots_file, "-untrusted", untrusted,
                                               "-attime", str(epoch)])
        lines = escaped_lines(output)
        if status != 0 or "Verification: OK" not in lines:
            reason = next((line for line in lines if "error" in line.lower() or "fail" in line.lower()), "")
            fail(check, "Sorvane.exe's timestamp from %s does not verify against the pinned timestamp roots %s%s" %
                 (stamp.authority.name, show(self.tsa_roots_name), " (%s)" % reason if reason else ""))
        ok(check, "%s, by %s (pinned root %s), within the certificate's validity" %
           (when, stamp.authority.name, stamp.chain[-1].name))

    # ---- the rebuild from the commit alone ----
    def git(self, *arguments, **keywords):
        return subprocess.run(["git", "-C", ROOT] + list(arguments), capture_output=True, **keywords)

    def commit_known(self):
        found = self.git("cat-file", "-e", self.commit + "^{commit}")
        if found.returncode != 0:
            fail("commit", "this checkout has no commit %s; fetch it (or clone the project's repository) and run "
                 "again" % self.commit)
        epoch = self.git("log", "-1", "--format=%ct", self.commit, text=True).stdout.strip()
        if epoch != self.record_fields["Source-Date-Epoch"]:
            fail("record", "the build record's Source-Date-Epoch %s is not commit %s's time %s" %
                 (show(self.record_fields["Source-Date-Epoch"]), self.commit, epoch))
        ok("commit", "%s, in this checkout's history; rebuilt from it alone" % self.commit)

    def toolchain(self):
        packages = self.record_fields["Installed-Build-Depends"]
        result = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n"] + [p for p, _ in packages],
                                capture_output=True, text=True)
        here = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
        self.here = ["%s %s" % (p, here.get(p, "-")) for p in record.TOOLCHAIN]
        self.differs = ["%s %s in the release's record, %s here" % (p, show(v), here.get(p) or "not installed")
                        for p, v in packages if here.get(p) != v]
        for line in self.differs:
            note("toolchain", line)
        if not self.differs:
            ok("toolchain", "the %d packages of the release's record are installed here in those versions" %
               len(packages))

    def rebuild(self):
        source = os.path.join(self.private, "source")
        self.source = source
        self.rebuilt = os.path.join(self.private, "dist")
        # A rebuild depends on nothing but the commit, the source time and the
        # toolchain's versions: an earlier verify's rebuild in this folder of
        # the same three is the same bytes, and is used again.
        key = "%s\n%s\n%s\n" % (self.commit, self.record_fields["Source-Date-Epoch"], "\n".join(self.here))
        made_from = os.path.join(self.private, "rebuilt-from")
        try:
            with open(made_from) as f:
                if f.read() == key and os.path.isdir(self.rebuilt):
                    note("rebuild", "an earlier verify in %s rebuilt commit %s with these packages; its rebuild is "
                         "used again" % (show(self.private), self.commit))
                    return
        except OSError:
            pass
        for name in ("rebuilt-from", "source", "dist"):
            path = os.path.join(self.private, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)
        os.mkdir(source, 0o700)
        archive = os.path.join(self.work, "source.tar")
        exported = self.git("archive", "--format=tar", "-o", archive, self.commit)
        if exported.returncode != 0 or subprocess.run(["tar", "-x", "-f", archive, "-C", source]).returncode != 0:
            fail("rebuild", "cannot export commit %s from this checkout" % self.commit)
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("SORVANE_SIGN_") and k not in ("SORVANE_TIMESTAMP_URL", "password")}
        environment["SOURCE_DATE_EPOCH"] = self.record_fields["Source-Date-Epoch"]
        log = os.path.join(self.work, "rebuild.log")
        with open(log, "wb") as out:
            built = subprocess.run([os.path.join(source, "scripts", "release.sh"), "--commit", self.commit, "--out",
                                    self.rebuilt, "--build", os.path.join(self.private, "build")],
                                   stdout=out, stderr=subprocess.STDOUT, env=environment, cwd=source,
                                   timeout=REBUILD_SECONDS)
        if built.returncode != 0:
            with open(log, "rb") as f:
                lines = [line for line in escaped_lines(f.read(), 10000) if "error" in line]
            fail("rebuild", "the commit's scripts/release.sh failed: %s (log: %s)" %
                 (lines[0] if lines else "exit %d" % built.returncode, log))
        with open(made_from, "w") as f:
            f.write(key)

    def rebuilt_file(self, name):
        with open(os.path.join(self.rebuilt, name), "rb") as f:
            return f.read()

    def compare_record(self):
        check = "record"
        ours_bytes = self.rebuilt_file(self.recordname)
        ours = readers.read_record(ours_bytes, record.FIELDS, record.TOOLCHAIN, self.version)
        theirs = self.record_fields
        for field in ("Format", "Source", "Version", "Commit", "Source-Date-Epoch", "Host-Architecture", "Compiler",
                      "Compiler-Flags", "Linker-Flags"):
            if ours[field] != theirs[field]:
                fail(check, "the build record's %s is %s; the commit's release command writes %s" %
                     (field, show(theirs[field]), show(ours[field])))
        rebuilt_names = [line.split("  ", 1)[1] for line in self.rebuilt_file("SHA256SUMS").decode().splitlines()]
        listed = [name for name, _ in self.listed]
        if listed != rebuilt_names:
            fail("checksums", "SHA256SUMS lists %s; the commit's release command writes %s" %
                 (", ".join(listed), ", ".join(rebuilt_names)))
        same_machine = all(ours[f] == theirs[f] for f in ("Build-Architecture", "Debian-Release"))
        if not self.differs and same_machine:
            text = self.files[self.recordname]
            if "Checksums-Sha256" not in ours and "Checksums-Sha256" in theirs:
                note(check, "apt no longer lists these packages here, so their .deb checksums are not compared")
                text = text[: text.index(b"Checksums-Sha256:")]
            if ours_bytes != text:
                fail(check, "the build record is not the one the release command writes here with the same "
                     "packages: something in it was written by hand")
            ok(check, "the build record is byte for byte the one the commit's release command writes here")
        else:
            note(check, "the commit's fields and flags are the release command's; the packages differ here, so the "
                 "record is not compared whole")

    def compare_texts(self):
        homepage = ""
        with open(os.path.join(self.private, "build", "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_PROJECT_HOMEPAGE_URL:STATIC="):
                    homepage = line.split("=", 1)[1].strip()
        state = "signed" if self.signed else "unsigned"
        note_text = subprocess.run([os.path.join(self.source, "release", "note.sh"), self.version, homepage,
                                    self.commit, state], capture_output=True).stdout
        if note_text != self.entries["README.txt"]:
            fail("archive", "README.txt in %s is not what the release command writes for commit %s, %s" %
                 (self.zipname, self.commit, state))
        ours = dict(readers.read_zip(self.rebuilt_file(self.zipname), self.version, "the rebuilt zip"))
        for entry in ("LICENSE.txt", "THIRD-PARTY-NOTICES.txt"):
            if ours[entry] != self.entries[entry]:
                fail("archive", "%s in %s is not what the release command writes for commit %s" %
                     (entry, self.zipname, self.commit))
        self.rebuilt_entries = ours
        ok("archive", "README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt are the release command's for commit "
           "%s, %s" % (self.commit, state))

    def compare_program(self):
        check = "rebuild"
        rebuilt = os.path.join(self.rebuilt, "Sorvane.exe")
        download = os.path.join(self.download, "Sorvane.exe")
        if self.signed:
            # Our build with the download's signature put back must be the
            # download: no byte of it is anything but our build and a
            # signature the readers accepted.
            attached = os.path.join(self.work, "reattached.exe")
            self.jail.run(check, ["osslsigncode", "attach-signature", "-sigin", self.pkcs7, "-CAfile",
                                  self.chain_file, "-in", rebuilt, "-out", attached], writable=[self.work])
            candidate = attached
        else:
            candidate = rebuilt
        same = os.path.exists(candidate) and open(candidate, "rb").read() == self.files["Sorvane.exe"]
        if not same:
            what = "Sorvane.exe without its signature" if self.signed else "Sorvane.exe"
            say("FAIL", check, "%s is not what commit %s builds" % (what, self.commit))
            if self.differs:
                print("     the toolchain here differs from the release's build record in these packages:")
                for line in self.differs:
                    print("       " + line)
                print("     install those versions (snapshot.debian.org keeps them) and run again")
            else:
                print("     every package of the release's build record is installed here in the same version:")
                print("     this is the failure that matters: the release is not what these sources build")
            if shutil.which("diffoscope"):
                _, output = self.jail.run(check, ["diffoscope", "--text", "-", download, candidate], timeout=120)
                for line in escaped_lines(output):
                    print("     " + line)
            else:
                print("     install diffoscope to see where the two programs differ")
            raise SystemExit(1)
        ok(check, "Sorvane.exe%s is byte for byte what commit %s builds (sha256 %s)" %
           (" without its signature" if self.signed else "", self.commit,
            hashlib.sha256(self.rebuilt_file("Sorvane.exe")).hexdigest()))

    def compare_zip(self):
        folder = os.path.join(self.work, "zip")
        os.mkdir(folder)
        for name in ("Sorvane.exe", "README.txt", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", self.recordname):
            write(folder, name, self.entries[name])
        out = os.path.join(self.work, self.zipname)
        # zip reads the download's exe and record: confined like the other tools.
        status, _ = self.jail.run("zip", [os.path.join(self.source, "release", "zip.sh"), self.version, folder, out],
                                  writable=[self.work],
                                  extra={"SOURCE_DATE_EPOCH": self.record_fields["Source-Date-Epoch"]})
        if status != 0:
            fail("zip", "the release's zip step failed on the checked entries")
        with open(out, "rb") as f:
            if f.read() != self.files[self.zipname]:
                fail("zip", "%s is not what the release's zip step makes of its checked entries: it holds bytes "
                     "that no entry accounts for" % self.zipname)
        ok("zip", "%s is byte for byte what the release's zip step makes of its checked entries" % self.zipname)

    def compare_sbom(self):
        name = "Sorvane-%s.cdx.json" % self.version
        if name not in self.files:
            return
        if self.files[name] == self.rebuilt_file(name):
            ok("sbom", "%s is byte for byte the commit's release command's" % name)
        elif self.differs:
            note("sbom", "%s differs from this machine's, whose packages differ from the record's" % name)
        else:
            fail("sbom", "%s is not what the commit's release command writes with the same packages" % name)

    def run(self):
        self.folders()
        self.identity()
        self.intake()
        self.archive()
        self.record()
        self.signature()
        self.commit_known()
        self.toolchain()
        self.rebuild()
        self.compare_record()
        self.compare_texts()
        self.compare_program()
        self.compare_zip()
        self.compare_sbom()


USAGE = "usage: verify-release.sh [--cert FILE] [--tsa-root FILE] [--sums-signers FILE] [--build DIR] RELEASE-FOLDER"


def parse(argv):
    options = {}
    flags = {"--cert": "cert", "--tsa-root": "tsa_root", "--sums-signers": "sums_signers", "--build": "build"}
    arguments = list(argv)
    while arguments:
        word = arguments.pop(0)
        if word in flags and arguments:
            options[flags[word]] = arguments.pop(0)
        elif word.startswith("-") or "release" in options:
            return None
        else:
            options["release"] = word
    return options if "release" in options else None


def main(argv):
    options = parse(argv[1:])
    if options is None:
        print(USAGE, file=sys.stderr)
        return 2
    os.umask(0o077)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a closed pipe ends the run quietly, as for any filter
    try:
        Verify(options).run()
    except Refused as refusal:
        print("FAIL %s" % refusal, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
