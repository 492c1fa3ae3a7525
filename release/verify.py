#!/usr/bin/python3
"""Checks a downloaded release of Sorvane against the project's published
history, byte for byte: every byte of the download is either rebuilt from
the release's commit or covered by the publisher's signature.

  verify-release.sh [--trusted-ref REF] [--unconfined] [--cert FILE]
                    [--tsa-root FILE] [--sums-signers FILE] [--build DIR]
                    RELEASE-FOLDER

Exit status:
  0  verified: the release is what the project's commit builds, and signed
     by the publisher where one is known
  1  refused: this is not the publisher's release; the FAIL line names the
     check
  2  usage
  3  could not check here: a tool or package missing, the commit not in this
     checkout, a checkout that borrows objects or is another user's, a
     private folder that is not the caller's alone or is in use, bubblewrap
     unable to run, another toolchain that builds other bytes, a record line
     that cannot be compared here and no publisher's signature over it, a
     local error or a time limit; the STOP line says what to do

The checks, one line each ("ok   CHECK: ...", a note "--   CHECK: ...",
"FAIL CHECK: ..." or "STOP CHECK: ...", either of which ends the run):
  input           the folders: the download outside the checkout and apart
                  from the private folder; files beside the release are named
  sums-signature  SHA256SUMS.sig is the publisher's signature of SHA256SUMS
                  (ssh-keygen -Y verify), before anything else is read
  checksums       SHA256SUMS lists the release's files, and each has its hash
  archive         the zip's structure, read before anything is inflated; the
                  exe and the record in it are the ones beside it
  record          the build record: the release command's fields in order,
                  the toolchain's packages, the commit README.txt names
  commit          the release's commit is the project's: a commit object that
                  is the trusted ref or an ancestor of it. The trusted ref is
                  a full name: refs/remotes/origin/HEAD (followed only to a
                  branch of origin), else refs/remotes/origin/main, or
                  --trusted-ref REMOTE/BRANCH (refs/remotes/REMOTE/BRANCH and
                  nothing else, refused where a tag or branch of that name
                  shadows it) or a full name under refs/ but not a tag.
                  Nothing of a commit is read or run before this
  signature       one Authenticode signature that allows nothing it does not
                  need, made with the publisher's certificate
  timestamp       an RFC 3161 timestamp from a pinned authority, within the
                  signing certificate's validity
  toolchain       the record's packages against this machine's (notes); a
                  missing one stops the run with the apt-get line to run
  rebuild         the commit's tree, written blob by blob, builds the release
                  again (its own scripts/release.sh --commit, confined); the
                  program, without its signature, is that build byte for byte
  zip             the zip made again from the checked entries by the
                  release's own zip step is the download byte for byte
  sbom            the SBOM, valid CycloneDX 1.5 in the SBOM step's own
                  layout, is what the commit's SBOM step writes from the
                  rebuild with the record's package versions

Exit 0 says every byte was checked: where packages here are of other
versions than the record's, what depends on them (the record's versions and
.deb checksums, the SBOM's library hashes and suppliers) is covered only by
the publisher's signature of SHA256SUMS; without one the run ends with 3.
The .deb checksums are compared package by package, and one apt does not
list here counts the same way.

git is the system's, without the caller's GIT_* variables, the system's or
the user's configuration, hooks, replace refs, the commit-graph or grafts; a
shallow checkout, one with grafts, one that borrows objects (alternates) or
another user's is not read. Ctrl-C ends a run with status 130.

Identity: by default release/identity/ (publisher.pem, allowed_signers,
tsa-roots.pem); --cert, --sums-signers and --tsa-root name others.

The download is someone else's. It is read once, within size bounds and only
as plain files, into a private folder (--build, default build/verify): the
only place this command writes. That folder and every folder above it must
be the caller's (root's above it) and writable by no one else (a sticky one
such as /tmp aside); verify makes it (0700), works in it through a
descriptor, never through a link, and holds a lock on it while it runs. The readers in release/readers.py accept its
structure before openssl, osslsigncode, ssh-keygen or diffoscope see it.
Those tools, and every script of the commit, run with a time limit under
bubblewrap (release/confine.py): no network, no capability, an unprivileged
user (as root, on the host too), and of the host only /usr, what a build
reads of /etc and the package database, read-only; a fresh /tmp; the private folder under one fixed name,
writable only where they need it; an environment of PATH, HOME, LANG and
SOURCE_DATE_EPOCH. verify installs nothing. Where bubblewrap cannot run, it
stops unless --unconfined says to run them without it. A rebuild stays in
the private folder and serves the next verify of the same commit, tree,
source time and toolchain versions.
"""

# Ctrl-C from the first instant ends a run as it ends any other: one line,
# status 130, no traceback from an import half done.
import signal


def interrupted_early(signum, frame):
    import os  # the handler is in place before anything else is imported

    os.write(1, b"STOP interrupted: verify was stopped before it finished; nothing was concluded about the release\n")
    os._exit(128 + signal.SIGINT)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, interrupted_early)

import base64  # noqa: E402
import errno  # noqa: E402
import fcntl  # noqa: E402
import hashlib  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import pwd  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

# Nothing in the checkout is written, not even the readers' bytecode.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import confine  # noqa: E402
import history  # noqa: E402
import readers  # noqa: E402
import record  # noqa: E402
from confine import SYSTEM_PATH, TOOL_SECONDS  # noqa: E402
from outcome import CouldNotCheck, Refused, fail, show, stop  # noqa: E402

ROOT = os.path.dirname(HERE)
IDENTITY = os.path.join(ROOT, "release", "identity")
PRINCIPAL = "sorvane-release"
CERT_LIMIT = readers.MIB
# What verify makes in its private folder; a folder holding anything else is
# someone's, not verify's, and is left alone.
PRIVATE = ["download", "source", "rebuild", "work", "home", "rebuilt-from"]
MARK = ".sorvane-verify"
# Outside the confinement (--unconfined) the real path is passed on, so it must be plain.
PLAIN_PATH = re.compile(r"/[A-Za-z0-9._/+@-]*")
REBUILD_SECONDS = 1800

# Exit statuses: the publisher's release, not it, a mistake in the command,
# and a verify that could not finish here.
VERIFIED, REFUSED, USAGE, UNCHECKED = 0, 1, 2, 3
# Stopped by Ctrl-C, as a shell reports a command ended by SIGINT.
INTERRUPTED = 128 + signal.SIGINT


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
        stop(check, "cannot open %s in %s (%s)" % (show(name), where, error.strerror))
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


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "xb") as out:
        out.write(data)
    return path


def trusted_commit(root, commit, ref=None):
    """Passes when commit is the project's: a commit object that is the
    trusted ref or an ancestor of it, read from git's own objects only.
    Returns the checkout, the ref as shown and its tip."""
    checkout = history.Checkout(root)
    form = checkout.readable()
    name, tip = checkout.trusted_tip(ref)
    shown_ref = show(name)
    if not checkout.is_commit(commit, form):
        stop("commit", "commit %s is not in this checkout, whose trusted ref %s is at %s: if the project has "
             "published it since, update the ref with git fetch origin and run again" % (commit, shown_ref, tip))
    if not checkout.is_ancestor(commit, tip):
        fail("commit", "commit %s is not in the project's published history: it is not %s (at %s) nor an ancestor "
             "of it. This checkout holds it only as an object (a fork's or a pull request's fetch, a stash); if %s "
             "is behind the project, update it with git fetch origin and run again" % (commit, shown_ref, tip,
                                                                                       shown_ref))
    return checkout, shown_ref, tip


def sbom_unknowable(document, packages):
    """The document without what depends on the files of packages installed
    here in other versions than the record's: their libraries' hashes and
    maintainers, and the serial number, which is derived from the rest."""
    document = json.loads(json.dumps(document))
    if isinstance(document, dict):
        document.pop("serialNumber", None)
        for component in document.get("components") or []:
            if isinstance(component, dict) and component.get("name") in packages:
                for part in [component] + list(component.get("components") or []):
                    if isinstance(part, dict):
                        part.pop("hashes", None)
                        if isinstance(part.get("supplier"), dict):
                            part["supplier"].pop("contact", None)
    return document


def owner(uid):
    try:
        return "%s (uid %d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return "uid %d" % uid


def private_folder(path):
    """A descriptor of the private folder at the absolute path, made here
    (0700) where it is missing. It and every folder above it must be the
    caller's (or, above it, root's) and writable by no one else (above it,
    a sticky folder such as /tmp aside); each is opened from the one above
    it, never through a link, so nothing checked can be swapped before it
    is used. A folder that fails stops the run, untouched."""
    me = os.geteuid()
    parts = [part for part in path.split("/") if part]
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
    fd = os.open("/", flags)
    where = "/"
    created = False
    try:
        for index, part in enumerate(parts):
            last = index == len(parts) - 1
            info = os.fstat(fd)
            if info.st_uid not in (me, 0):
                stop("input", "--build %s lies in %s, which belongs to %s: another user could change what verify "
                     "reads there. Name a folder of your own (run verify as that user to use theirs)" %
                     (show(path), show(where), owner(info.st_uid)))
            if info.st_mode & 0o022 and not info.st_mode & stat.S_ISVTX:
                stop("input", "--build %s lies in %s, which others may write to (mode %04o): they could put "
                     "another folder in its place. Name a folder in one only you can write to" %
                     (show(path), show(where), stat.S_IMODE(info.st_mode)))
            try:
                os.mkdir(part, 0o700, dir_fd=fd)
                created = last
            except FileExistsError:
                pass
            try:
                inner = os.open(part, flags, dir_fd=fd)
            except OSError as error:
                if error.errno in (errno.ELOOP, errno.ENOTDIR):
                    link = stat.S_ISLNK(os.stat(part, dir_fd=fd, follow_symlinks=False).st_mode)
                    stop("input", "--build %s: %s is %s, not a folder; name the folder itself" %
                         (show(path), show(os.path.join(where, part)), "a symbolic link" if link else "a file"))
                raise
            os.close(fd)
            fd = inner
            where = os.path.join(where, part)
        info = os.fstat(fd)
        if info.st_uid != me:
            stop("input", "--build %s belongs to %s, not to the user running verify: it holds what verify runs and "
                 "trusts, so it must be yours. Name a folder of your own; verify makes it" %
                 (show(path), owner(info.st_uid)))
        if info.st_mode & 0o022:
            stop("input", "--build %s may be written by others (mode %04o): it holds what verify runs and trusts. "
                 "Name a folder only you can write to; verify makes it" % (show(path), stat.S_IMODE(info.st_mode)))
    except BaseException:
        os.close(fd)
        raise
    return fd, created


def lock(fd, path):
    """One verify at a time in a private folder: a lock on its mark, held
    until the run ends."""
    mark = os.open(MARK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=fd)
    try:
        fcntl.flock(mark, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(mark)
        stop("input", "another verify is running in --build %s; wait for it to finish, or name another folder" %
             show(path))
    return mark


def remove(fd, name):
    """Removes name from the folder fd, a folder's whole tree or a file or
    link, never anything a link points at."""
    try:
        info = os.stat(name, dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(info.st_mode):
        shutil.rmtree(name, dir_fd=fd)
    else:
        os.unlink(name, dir_fd=fd)


def read_beneath(fd, relative, limit=None):
    """The bytes of a file below the folder fd, opened folder by folder,
    never through a link: the sandbox writes there."""
    parts = relative.split("/")
    flags = os.O_RDONLY | os.O_NOFOLLOW
    opened = []
    try:
        at = fd
        for part in parts[:-1]:
            at = os.open(part, flags | os.O_DIRECTORY, dir_fd=at)
            opened.append(at)
        handle = os.open(parts[-1], flags | os.O_NONBLOCK, dir_fd=at)
    finally:
        for each in opened:
            os.close(each)
    with os.fdopen(handle, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise OSError(errno.EINVAL, "%s is not a regular file" % relative)
        return f.read() if limit is None else f.read(limit)


class Verify:
    def __init__(self, options):
        self.options = options

    # ---- input and the private folder ----
    def folders(self):
        release = self.options["release"]
        if not os.path.isdir(release):
            stop("input", "%s is not a folder" % show(release))
        self.release = os.path.realpath(release)
        build = self.options.get("build", os.path.join(ROOT, "build", "verify"))
        if not build:
            stop("input", "--build is empty; name a folder")
        # Never resolved through links: every folder of the path is checked
        # as it is, below.
        self.private = os.path.abspath(build)
        if inside(self.release, ROOT):
            stop("input", "the release folder %s lies inside the checkout %s; copy the download elsewhere: the "
                 "rebuild uses only the commit, and the checkout is not where a download belongs" %
                 (show(self.release), show(ROOT)))
        if inside(self.private, self.release):
            stop("input", "--build %s lies inside the release folder" % show(self.private))
        if inside(self.release, self.private):
            stop("input", "--build %s holds the release folder" % show(self.private))
        if inside(ROOT, self.private):
            stop("input", "--build %s holds the checkout" % show(self.private))
        problem = confine.problem()
        confined = problem is None
        if problem and not self.options.get("unconfined"):
            stop("input", "%s; verify runs the tools that read the download and the commit's scripts under it. "
                 "--unconfined runs them without it" % problem)
        if not confined and not PLAIN_PATH.fullmatch(self.private):
            stop("input", "--build %s holds characters that the build tools read as more than a name; without "
                 "bubblewrap it is passed on as it is: name a folder of letters, digits and . _ - + @ only" %
                 show(self.private))
        # As root, the sandbox's user reads the parts it is shown through
        # their own modes; root's private folder (0700) keeps everyone else out.
        self.dropping = confined and confine.dropping()
        if self.dropping:
            os.umask(0o022)
        self.fd, created = private_folder(self.private)
        held = set(os.listdir(self.fd))
        if held and (MARK not in held or held - set(PRIVATE) - {MARK}):
            stop("input", "--build %s holds something other than verify's own files; not emptying it" %
                 show(self.private))
        self.lock = lock(self.fd, self.private)
        # The rebuild (source, build, dist) stays until rebuild() knows whether
        # it can be used again.
        for name in ("download", "work", "home"):
            remove(self.fd, name)
            self.make(name, writable=name != "download")
        self.jail = confine.Confinement(self.private, confined, self.fd)
        self.download = os.path.join(self.private, "download")
        self.work = os.path.join(self.private, "work")
        if confined:
            note("input", "tools and the commit's scripts run confined (bubblewrap: as nobody%s, no network, of the "
                 "host only /usr, a few /etc files and the package database, read-only; a minimal environment)" %
                 (" on the host too" if self.dropping else ""))
        else:
            note("input", "NOT confined (--unconfined: %s); tools and the commit's scripts run with a time limit "
                 "and a minimal environment only" % problem)

    def make(self, name, writable):
        """A part of the private folder, made afresh: readable by the
        sandbox's user, and its own where the sandbox writes."""
        os.mkdir(name, 0o755 if self.dropping else 0o700, dir_fd=self.fd)
        if writable and self.dropping:
            os.chown(name, confine.NOBODY, confine.NOBODY, dir_fd=self.fd, follow_symlinks=False)

    def give(self, path):
        """A file or folder verify made for the sandbox to change, made its user's."""
        if self.dropping:
            os.chown(path, confine.NOBODY, confine.NOBODY, follow_symlinks=False)

    def close(self):
        for fd in (getattr(self, "lock", None), getattr(self, "fd", None)):
            if fd is not None:
                os.close(fd)
        self.lock = self.fd = None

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
            problem = chain_problem(chain)
            if problem:
                stop("signature", "%s cannot be checked: %s" % (what, problem))
            self.publisher_chain = chain
            write(self.work, "publisher-chain.pem", pem(chain))
        tsa = self.options.get("tsa_root") or os.path.join(IDENTITY, "tsa-roots.pem")
        self.tsa_roots = False
        if os.path.exists(tsa) or self.options.get("tsa_root"):
            roots, _ = certificates_in(read_own(tsa, "timestamp", "the timestamp roots"), "timestamp",
                                       "the timestamp roots %s" % show(tsa))
            write(self.work, "tsa-roots.pem", pem(roots))
            self.tsa_roots = True
            self.tsa_roots_name = tsa
        signers = self.options.get("sums_signers")
        self.signers = False
        if signers is not None:
            write(self.work, "allowed_signers", read_own(signers, "sums-signature", "the allowed signers"))
            self.signers = True
        elif self.options.get("cert") is not None or (
                self.publisher_chain and not os.path.exists(os.path.join(IDENTITY, "allowed_signers"))):
            self.signers_from_certificate()
            self.signers = True
        elif os.path.exists(os.path.join(IDENTITY, "allowed_signers")):
            write(self.work, "allowed_signers",
                  read_own(os.path.join(IDENTITY, "allowed_signers"), "sums-signature", "the allowed signers"))
            self.signers = True

    def signers_from_certificate(self):
        """The publisher's key in allowed_signers form: one key signs the
        program and the sums."""
        write(self.work, "publisher.pem", pem(self.publisher_chain[:1]))
        status, key = self.jail.run("sums-signature", ["openssl", "x509", "-pubkey", "-noout", "-in",
                                                       "publisher.pem"], cwd="work")
        if status != 0:
            stop("sums-signature", "cannot read the public key of the publisher's certificate")
        write(self.work, "publisher-key.pem", key)
        status, openssh = self.jail.run("sums-signature", ["ssh-keygen", "-i", "-m", "PKCS8", "-f",
                                                           "publisher-key.pem"], cwd="work")
        if status != 0 or not re.fullmatch(rb"[a-z0-9-]+ [A-Za-z0-9+/=]+\n?", openssh):
            stop("sums-signature", "the publisher's certificate holds a key OpenSSH cannot use")
        write(self.work, "allowed_signers", b'%s namespaces="file" %s\n' % (PRINCIPAL.encode(), openssh.strip()))

    def no_publisher(self):
        return ("no publisher is committed yet (release/identity/publisher.pem is absent): give the publisher's "
                "certificate with --cert")

    # ---- the download, read once ----
    def intake(self):
        try:
            folder = os.open(self.release, os.O_RDONLY | os.O_DIRECTORY | os.O_NONBLOCK)
        except OSError as error:
            stop("input", "cannot open the release folder %s (%s)" % (show(self.release), error.strerror))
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
            others = sorted(set(os.listdir(folder)) - set(self.files) - {name for name, _, _ in readers.BESIDE})
        finally:
            os.close(folder)
        ok("checksums", "%s match SHA256SUMS" % ", ".join(name for name, _ in listed))
        if others:
            # Beside the program, a DLL, a .manifest or a .local folder changes
            # what Windows loads when it is started from there.
            note("input", "the release folder also holds %s, not part of the release: started from that folder, "
                 "Windows may load such files into Sorvane.exe; keep Sorvane.exe in a folder of its own" %
                 ", ".join(show(name) for name in others[:20]) + (" and %d more" % (len(others) - 20)
                                                                   if len(others) > 20 else ""))

    def sums_signature(self, sums, signature):
        check = "sums-signature"
        self.sums_signed = False
        if signature is None:
            if self.publisher_chain is not None or self.signers:
                fail(check, "SHA256SUMS is not signed (no SHA256SUMS.sig), but the publisher signs its releases")
            note(check, "none, and no publisher is committed yet: an unsigned release")
            return
        key_type = readers.parse_sums_signature(signature)
        if not self.signers:
            fail(check, "SHA256SUMS is signed, but " + self.no_publisher())
        write(self.download, "SHA256SUMS.sig", signature)
        status, lines = self.ssh_verify(os.path.join(self.download, "SHA256SUMS"))
        if status != 0 and b"\r\n" in sums:
            # A copy that went through a Windows tool has CRLF line ends; the
            # signature is of the same text with LF ones.
            unix = write(self.work, "SHA256SUMS.lf", sums.replace(b"\r\n", b"\n"))
            status, unix_lines = self.ssh_verify(unix)
            if status == 0:
                lines = unix_lines
                note(check, "SHA256SUMS has Windows line ends; the signature holds for the same text with Unix ones")
        if status != 0 or not any(line.startswith('Good "file" signature for %s' % PRINCIPAL) for line in lines):
            fail(check, "SHA256SUMS.sig is not the publisher's signature of SHA256SUMS (ssh-keygen: %s)" %
                 (lines[-1] if lines else "exit %d" % status))
        good = [line for line in lines if line.startswith("Good")][0]
        self.sums_signed = True
        ok(check, "SHA256SUMS is signed by the publisher (%s key; %s)" % (key_type, good))

    def ssh_verify(self, path):
        with open(path, "rb") as data:
            status, output = self.jail.run("sums-signature", ["ssh-keygen", "-Y", "verify", "-f", "allowed_signers",
                                                              "-I", PRINCIPAL, "-n", "file", "-s",
                                                              "../download/SHA256SUMS.sig"], stdin=data, cwd="work")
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
        sbom = "Sorvane-%s.cdx.json" % self.version
        self.sbom = readers.read_sbom(self.files[sbom]) if sbom in self.files else None
        ok("record", "the release command's %d fields in order, the toolchain's %d packages, commit %s as in "
           "README.txt" % (len([f for f in record.FIELDS if f in self.record_fields]), len(record.TOOLCHAIN), commit))

    def commit_trusted(self):
        """The release's commit is the project's; nothing of the commit is
        read or run before this."""
        checkout, shown_ref, tip = trusted_commit(ROOT, self.commit, self.options.get("trusted_ref"))
        epoch = checkout.commit_time(self.commit)
        if epoch != self.record_fields["Source-Date-Epoch"]:
            fail("record", "the build record's Source-Date-Epoch %s is not commit %s's time %s" %
                 (show(self.record_fields["Source-Date-Epoch"]), self.commit, epoch))
        self.checkout = checkout
        self.tree = checkout.tree_of(self.commit)
        ok("commit", "%s, in the project's published history (%s, at %s); rebuilt from its tree %s alone" %
           (self.commit, shown_ref, tip, self.tree))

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
        write(self.work, "signature.p7", pkcs7)
        # The timestamp first: osslsigncode checks the chain at the time the
        # timestamp names, and would blame the signature for a false time.
        self.timestamp(signature)
        command = ["osslsigncode", "verify", "-CAfile", "work/publisher-chain.pem", "-require-leaf-hash",
                   "sha256:" + hashlib.sha256(publisher.der).hexdigest(), "-in", "download/Sorvane.exe"]
        if self.tsa_roots:
            command[4:4] = ["-TSA-CAfile", "work/tsa-roots.pem"]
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
        if not self.tsa_roots:
            stop(check, "no timestamp roots are pinned: release/identity/tsa-roots.pem is absent; give --tsa-root")
        signer = signature.signer
        when = stamp.time.strftime("%Y-%m-%d %H:%M:%S UTC")
        if not signer.not_before <= stamp.time <= signer.not_after:
            fail(check, "Sorvane.exe was stamped at %s, outside its certificate's validity (%s to %s)" %
                 (when, signer.not_before.strftime("%Y-%m-%d %H:%M:%S"), signer.not_after.strftime("%Y-%m-%d %H:%M:%S")))
        write(self.work, "timestamp.der", stamp.der)
        write(self.work, "signature-value", signature.signed.signature_value)
        write(self.work, "timestamp-certs.pem", pem(stamp.signed.certificates))
        epoch = int(stamp.time.timestamp())
        # Plain names in the private folder: openssl reads -untrusted as a
        # list, split at commas and spaces.
        status, output = self.jail.run(check, ["openssl", "ts", "-verify", "-token_in", "-in", "timestamp.der",
                                               "-data", "signature-value", "-CAfile", "tsa-roots.pem", "-untrusted",
                                               "timestamp-certs.pem", "-attime", str(epoch)], cwd="work")
        lines = escaped_lines(output)
        if status != 0 or "Verification: OK" not in lines:
            reason = next((line for line in lines if "error" in line.lower() or "fail" in line.lower()), "")
            fail(check, "Sorvane.exe's timestamp from %s does not verify against the pinned timestamp roots %s%s" %
                 (stamp.authority.name, show(self.tsa_roots_name), " (%s)" % reason if reason else ""))
        ok(check, "%s, by %s (pinned root %s), within the certificate's validity" %
           (when, stamp.authority.name, stamp.chain[-1].name))

    # ---- the rebuild from the commit alone ----
    def toolchain(self):
        packages = self.record_fields["Installed-Build-Depends"]
        try:
            result = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version} ${db:Status-Abbrev}\\n"] +
                                    [p for p, _ in packages], capture_output=True, text=True, timeout=TOOL_SECONDS,
                                    env={"PATH": SYSTEM_PATH, "LC_ALL": "C"})
            setup = subprocess.run([os.path.join(ROOT, "scripts", "setup.sh"), "--release", "--missing"],
                                   capture_output=True, text=True, timeout=TOOL_SECONDS,
                                   env={"PATH": SYSTEM_PATH, "LC_ALL": "C"})
        except (OSError, subprocess.TimeoutExpired) as error:
            stop("toolchain", "cannot ask dpkg which packages are installed (%s)" % error)
        here = {}
        for line in result.stdout.splitlines():
            fields = line.split(" ")
            if len(fields) >= 3 and fields[2].startswith("ii"):
                here[fields[0]] = fields[1]
        missing = [p for p in record.TOOLCHAIN if p not in here] + [
            p for p in setup.stdout.split() if p.split("/")[0] not in record.TOOLCHAIN]
        if setup.returncode != 0 or missing:
            # verify installs nothing: it says what to install.
            stop("toolchain", "the rebuild needs packages that are not installed here; verify installs nothing. "
                 "As root: apt-get install %s (a name with /bookworm-backports needs that suite in apt's sources: "
                 "scripts/setup.sh --release adds it and installs them)" %
                 " ".join(missing or ["<see scripts/setup.sh --release --missing>"]))
        self.here = ["%s %s" % (p, here[p]) for p in record.TOOLCHAIN]
        self.here_versions = here
        self.differs = [(p, v) for p, v in packages if here.get(p) != v]
        for p, v in self.differs:
            note("toolchain", "%s %s in the release's record, %s here" % (p, show(v), here[p]))
        if not self.differs:
            ok("toolchain", "the %d packages of the release's record are installed here in those versions" %
               len(packages))

    def rebuild(self):
        source = os.path.join(self.private, "source")
        self.source = source
        # The commit's tree, written afresh on every run: every script of the
        # commit that verify runs comes from it.
        remove(self.fd, "source")
        self.make("source", writable=False)
        self.checkout.export(self.tree, source)
        # release.sh empties its build folder and stages its output beside
        # it: both live in a folder that is writable as a whole.
        self.rebuilt = os.path.join(self.private, "rebuild", "dist")
        # A rebuild depends on nothing but the commit (named in what it
        # writes), the tree it was built from, the source time and the
        # toolchain's versions: an earlier verify's rebuild in this folder of
        # the same four is the same bytes, and is used again. A rebuild
        # recorded without its tree is never used; nor is one made as
        # another user than the sandbox's now, whose files it could not read.
        key = "commit %s\ntree %s\nsource-date-epoch %s\n%s\nsandbox %s\n" % (
            self.commit, self.tree, self.record_fields["Source-Date-Epoch"], "\n".join(self.here),
            "nobody" if self.dropping else "caller")
        try:
            if read_beneath(self.fd, "rebuilt-from", 4096).decode() == key and \
                    stat.S_ISDIR(os.stat("rebuild/dist", dir_fd=self.fd, follow_symlinks=False).st_mode):
                note("rebuild", "an earlier verify in %s rebuilt commit %s from tree %s with these packages; its "
                     "rebuild is used again" % (show(self.private), self.commit, self.tree))
                return
        except (OSError, UnicodeDecodeError):
            pass
        # The record goes first: a run stopped from here on leaves no rebuild
        # that a later one would use.
        for name in ("rebuilt-from", "rebuild"):
            remove(self.fd, name)
        self.make("rebuild", writable=True)
        note("rebuild", "building commit %s from its tree %s afresh, as its release command does; this takes about "
             "as long as a release" % (self.commit, self.tree))
        # The commit's own release command, confined: it sees only its
        # sources, the private folder and the system's programs, so it can
        # neither install packages nor reach the network or the host's
        # files; nothing of the caller's environment but the source time.
        status, output = self.jail.run(
            "rebuild", [self.jail.path("source", "scripts", "release.sh"), "--commit", self.commit, "--out",
                        self.jail.path("rebuild", "dist"), "--build", self.jail.path("rebuild", "build")],
            writable=["rebuild", "home"], timeout=REBUILD_SECONDS, cwd="source",
            extra={"SOURCE_DATE_EPOCH": self.record_fields["Source-Date-Epoch"]})
        write(self.work, "rebuild.log", output)
        if status != 0:
            # Named as the user finds them, not as the sandbox showed them.
            lines = [line.replace(confine.INSIDE, self.private) for line in escaped_lines(output, 10000)]
            reason = next((line for line in lines if "error" in line), lines[-1] if lines else "exit %d" % status)
            stop("rebuild", "the commit's scripts/release.sh failed here: %s (log: %s)" %
                 (reason, show(os.path.join(self.work, "rebuild.log"))))
        made_from = os.open("rebuilt-from", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600,
                            dir_fd=self.fd)
        with os.fdopen(made_from, "w") as f:
            f.write(key)

    def rebuilt_file(self, name):
        return read_beneath(self.fd, "rebuild/dist/" + name)

    def compare_record(self):
        check = "record"
        # The names first: a download renamed to another version than the
        # commit builds is refused before any file of that name is looked for.
        rebuilt_names = [line.split("  ", 1)[1] for line in self.rebuilt_file("SHA256SUMS").decode().splitlines()]
        listed = [name for name, _ in self.listed]
        if listed != rebuilt_names:
            fail("checksums", "SHA256SUMS lists %s; the commit's release command writes %s" %
                 (", ".join(listed), ", ".join(rebuilt_names)))
        ours_bytes = self.rebuilt_file(self.recordname)
        ours = readers.read_record(ours_bytes, record.FIELDS, record.TOOLCHAIN, self.version)
        theirs = self.record_fields
        # Every field but the packages is the commit's release command's,
        # whatever the versions here.
        for field in record.FIELDS:
            if field not in ("Installed-Build-Depends", "Checksums-Sha256") and ours.get(field) != theirs.get(field):
                fail(check, "the build record's %s is %s; the commit's release command writes %s" %
                     (field, show(theirs.get(field) or "nothing"), show(ours.get(field) or "nothing")))
        # The .deb checksums, package by package: each one of a package
        # installed here in the record's version is compared with what apt
        # lists here. One apt does not list here (no lists at all, or a point
        # release dropped that version) cannot be compared, and is named.
        versions = dict(theirs["Installed-Build-Depends"])
        unknown = {p for p, _ in self.differs}
        ours_sums = {name.split("_")[0]: (digest, size, name) for digest, size, name in ours.get("Checksums-Sha256", [])}
        theirs_sums = {}
        for digest, size, name in theirs.get("Checksums-Sha256", []):
            package, version = name.split("_")[:2]
            if package in theirs_sums:
                fail(check, "the build record names a .deb of %s twice" % package)
            # apt's file names leave the epoch out, or quote its colon.
            if version not in (versions[package].split(":", 1)[-1], versions[package].replace(":", "%3a")):
                fail(check, "the build record's .deb of %s is %s, not of the version it names (%s)" %
                     (package, show(name), show(versions[package])))
            theirs_sums[package] = (digest, size, name)
        self.uncompared = []
        compared = 0
        for package in record.TOOLCHAIN:
            if package in unknown:
                continue
            if package in ours_sums:
                if package not in theirs_sums:
                    fail(check, "the build record has no .deb checksum of %s, which the release command writes here" %
                         package)
                if ours_sums[package] != theirs_sums[package]:
                    fail(check, "the build record's .deb checksum of %s is not the one of the package installed here "
                         "in the same version" % package)
                compared += 1
            elif package in theirs_sums:
                self.uncompared.append(package)
        if not self.differs and not self.uncompared:
            if ours_bytes != self.files[self.recordname]:
                fail(check, "the build record is not the one the release command writes here with the same "
                     "packages: something in it was written by hand")
            ok(check, "the build record is byte for byte the one the commit's release command writes here")
            return
        ok(check, "the build record's fields are the commit's release command's, and so are the .deb checksums of "
           "the %d packages apt lists here in the record's versions" % compared)
        if self.differs:
            note(check, "not checked here, installed in other versions: %s" %
                 ", ".join("%s %s" % (p, show(v)) for p, v in self.differs))
        if self.uncompared:
            note(check, "not compared here, apt here lists no .deb of the record's version: the .deb checksums of %s "
                 "(apt's lists are missing or lack that version)" % ", ".join(self.uncompared))

    def compare_texts(self):
        homepage = ""
        for line in read_beneath(self.fd, "rebuild/build/CMakeCache.txt").decode("utf-8", "replace").splitlines():
            if line.startswith("CMAKE_PROJECT_HOMEPAGE_URL:STATIC="):
                homepage = line.split("=", 1)[1].strip()
        state = "signed" if self.signed else "unsigned"
        status, note_text = self.jail.run("archive", [self.jail.path("source", "release", "note.sh"), self.version,
                                                      homepage, self.commit, state])
        if status != 0:
            stop("archive", "the commit's release/note.sh failed here (exit %d)" % status)
        if note_text != self.entries["README.txt"]:
            fail("archive", "README.txt in %s is not what the release command writes for commit %s, %s" %
                 (self.zipname, self.commit, state))
        ours = dict(readers.read_zip(self.rebuilt_file(self.zipname), self.version, "the rebuilt zip"))
        for entry in [name for name, _ in readers.ENTRIES if name not in ("Sorvane.exe", "README.txt")
                      and "{v}" not in name]:
            if ours[entry] != self.entries[entry]:
                fail("archive", "%s in %s is not what the release command writes for commit %s" %
                     (entry, self.zipname, self.commit))
        self.rebuilt_entries = ours
        ok("archive", "README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt are the release command's for commit "
           "%s, %s" % (self.commit, state))

    def compare_program(self):
        check = "rebuild"
        if self.signed:
            # Our build with the download's signature put back must be the
            # download: no byte of it is anything but our build and a
            # signature the readers accepted.
            self.jail.run(check, ["osslsigncode", "attach-signature", "-sigin", "work/signature.p7", "-CAfile",
                                  "work/publisher-chain.pem", "-in", "rebuild/dist/Sorvane.exe", "-out",
                                  "work/reattached.exe"], writable=["work"])
            candidate = "work/reattached.exe"
        else:
            candidate = "rebuild/dist/Sorvane.exe"
        try:
            same = read_beneath(self.fd, candidate) == self.files["Sorvane.exe"]
        except FileNotFoundError:
            same = False
        if not same:
            what = "Sorvane.exe without its signature" if self.signed else "Sorvane.exe"
            # Only a package that makes the program's bytes can account for
            # other bytes; another zip, say, cannot.
            builders = [(p, v) for p, v in self.differs if p in record.PROGRAM]
            if builders:
                say("STOP", check, "%s is not what commit %s builds here, with another toolchain than the release's "
                    "build record names:" % (what, self.commit))
                for p, v in builders:
                    print("       %s %s in the release's record, %s here" % (p, show(v), self.here_versions[p]))
                print("     those versions are the download's claim, not the publisher's word; to check further,")
                print("     install them (snapshot.debian.org keeps them) and run again")
            else:
                say("FAIL", check, "%s is not what commit %s builds" % (what, self.commit))
                print("     every package that makes the program is installed here in the record's version:")
                print("     this is the failure that matters: the release is not what these sources build")
            if shutil.which("diffoscope", path=SYSTEM_PATH):
                _, output = self.jail.run(check, ["diffoscope", "--text", "-", "download/Sorvane.exe", candidate],
                                          timeout=120)
                for line in escaped_lines(output):
                    print("     " + line)
            else:
                print("     install diffoscope to see where the two programs differ")
            raise SystemExit(UNCHECKED if builders else REFUSED)
        ok(check, "Sorvane.exe%s is byte for byte what commit %s builds (sha256 %s)" %
           (" without its signature" if self.signed else "", self.commit,
            hashlib.sha256(self.rebuilt_file("Sorvane.exe")).hexdigest()))

    def compare_zip(self):
        # The zip step sets its entries' modes and times: they are the
        # sandbox's user's own.
        os.mkdir(os.path.join(self.work, "zip"))
        self.give(os.path.join(self.work, "zip"))
        for name, _ in readers.names(readers.ENTRIES, self.version):
            self.give(write(os.path.join(self.work, "zip"), name, self.entries[name]))
        # zip reads the download's exe and record: confined like the other tools.
        status, _ = self.jail.run("zip", [self.jail.path("source", "release", "zip.sh"), self.version,
                                          self.jail.path("work", "zip"), self.jail.path("work", self.zipname)],
                                  writable=["work"], extra={"SOURCE_DATE_EPOCH": self.record_fields["Source-Date-Epoch"]})
        if status != 0:
            stop("zip", "the release's zip step failed here on the checked entries (exit %d)" % status)
        if read_beneath(self.fd, "work/" + self.zipname) != self.files[self.zipname]:
            fail("zip", "%s is not what the release's zip step makes of its checked entries: it holds bytes "
                 "that no entry accounts for" % self.zipname)
        ok("zip", "%s is byte for byte what the release's zip step makes of its checked entries" % self.zipname)

    def compare_sbom(self):
        check = "sbom"
        name = "Sorvane-%s.cdx.json" % self.version
        if name not in self.files:
            return
        theirs = self.files[name]
        if not self.differs:
            if theirs != self.rebuilt_file(name):
                fail(check, "%s is not what the commit's release command writes with the same packages" % name)
            ok(check, "%s is byte for byte the commit's release command's" % name)
            return
        # The SBOM is a function of the link map and the packages' versions:
        # the commit's SBOM step, given the record's versions, writes it again.
        status, output = self.jail.run(
            check, ["/usr/bin/python3", "-s", "-B", self.jail.path("source", "release", "sbom.py"),
                    self.jail.path("rebuild", "build"), self.version, self.commit,
                    self.jail.path("download", self.recordname)],
            extra={"SOURCE_DATE_EPOCH": self.record_fields["Source-Date-Epoch"]})
        if status != 0:
            stop(check, "the commit's SBOM step cannot write the SBOM with the record's package versions (%s)" %
                 (escaped_lines(output) or ["exit %d" % status])[-1])
        unknown = {p for p, _ in self.differs}
        if sbom_unknowable(self.sbom, unknown) != sbom_unknowable(json.loads(output), unknown):
            fail(check, "%s is not what the commit's SBOM step writes from the rebuilt link map with the record's "
                 "package versions" % name)
        ok(check, "%s is what the commit's SBOM step writes from the rebuilt link map with the record's package "
           "versions" % name)
        note(check, "not checked here: the libraries' SHA-256 and maintainers of %s, and so the serial number" %
             ", ".join(sorted(unknown)))

    def run(self):
        self.folders()
        self.identity()
        self.intake()
        self.archive()
        self.record()
        self.commit_trusted()
        self.signature()
        self.toolchain()
        self.rebuild()
        self.compare_record()
        self.compare_texts()
        self.compare_program()
        self.compare_zip()
        self.compare_sbom()
        self.all_checked()

    def all_checked(self):
        """Exit 0 says every byte of the download was checked: rebuilt here,
        or covered by the publisher's signature of SHA256SUMS. What depends
        on packages installed here in other versions, and a .deb checksum apt
        does not list here, is neither unless that signature covers it."""
        uncompared = getattr(self, "uncompared", [])
        if not self.differs and not uncompared:
            return
        packages = ", ".join(p for p, _ in self.differs)
        if self.sums_signed:
            if self.differs:
                note("toolchain", "the record's versions and .deb checksums of %s, and what the SBOM says of their "
                     "libraries, were not rebuilt here; the publisher's signature of SHA256SUMS covers them" %
                     packages)
            if uncompared:
                note("record", "the .deb checksums of %s were not compared here; the publisher's signature of "
                     "SHA256SUMS covers them" % ", ".join(uncompared))
            return
        if self.differs:
            stop("toolchain", "the program is checked, but not every byte of the download: the build record's lines "
                 "of %s (versions and .deb checksums) and the SBOM's hashes and supplier contacts of their libraries, "
                 "and its serialNumber, name packages installed here in other versions, and no publisher's signature "
                 "covers them. Do not rely on those lines. The versions are the download's claim; to check them, "
                 "install them (snapshot.debian.org keeps Debian's packages by version) and run again" % packages)
        stop("record", "the program is checked, but not every byte of the download: the build record's .deb checksums "
             "of %s could not be compared, since apt here lists no .deb of those versions, and no publisher's "
             "signature covers them. Do not rely on those lines; with apt's lists in place (apt-get update) and "
             "listing those versions, run again" % ", ".join(uncompared))


USAGE_TEXT = ("usage: verify-release.sh [--trusted-ref REF] [--unconfined] [--cert FILE] [--tsa-root FILE] "
         "[--sums-signers FILE] [--build DIR] RELEASE-FOLDER")


def parse(argv):
    """The options, "help", or the reason the command line is not one."""
    if list(argv) in (["-h"], ["--help"]):
        return "help"
    options = {}
    flags = {"--cert": "cert", "--tsa-root": "tsa_root", "--sums-signers": "sums_signers", "--build": "build",
             "--trusted-ref": "trusted_ref"}
    arguments = list(argv)
    while arguments:
        word = arguments.pop(0)
        if word in ("-h", "--help"):
            return "--help goes alone"
        if word in flags:
            if flags[word] in options:
                return "%s given twice" % word
            if not arguments or not arguments[0] or arguments[0].startswith("-"):
                return "%s needs a value" % word
            options[flags[word]] = arguments.pop(0)
        elif word == "--unconfined":
            options["unconfined"] = True
        elif word == "--":
            if len(arguments) != 1 or "release" in options:
                return "-- is followed by the release folder alone"
            options["release"] = arguments.pop(0)
        elif word.startswith("-"):
            return "no option %s" % show(word)
        elif "release" in options:
            return "one release folder at a time"
        else:
            options["release"] = word
    if not options.get("release"):
        return "name the release folder"
    ref = options.get("trusted_ref")
    if ref is not None and history.trusted_ref_name(ref) is None:
        return ("--trusted-ref %s is not a ref: give REMOTE/BRANCH (origin/main) or a full name under refs/, "
                "not a tag or a revision" % show(ref))
    return options


def main(argv):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a closed pipe ends the run quietly, as for any filter
    options = parse(argv[1:])
    if options == "help":
        print(__doc__.strip())
        return VERIFIED
    if isinstance(options, str):
        print("verify-release.sh: %s" % options, file=sys.stderr)
        print(USAGE_TEXT, file=sys.stderr)
        return USAGE
    signal.signal(signal.SIGINT, signal.default_int_handler)
    os.umask(0o077)
    run = Verify(options)
    try:
        run.run()
    except KeyboardInterrupt:
        # Whatever ran confined has been ended; a rebuild cut short is not
        # recorded, so the next run makes it again.
        print("STOP interrupted: verify was stopped before it finished; nothing was concluded about the release",
              flush=True)
        return INTERRUPTED
    except Exception as error:  # noqa: BLE001 - every end of a run is one line and an exit status
        status, line = outcome(error)
        print(line, flush=True)
        return status
    finally:
        run.close()
    return VERIFIED


def outcome(error):
    """The exit status and the last line for what ended a run: a refusal, a
    check that could not be made here, or a local error, which says nothing
    of the release; a fault of verify's own too, never a traceback."""
    if isinstance(error, Refused):
        return REFUSED, "FAIL %s" % error
    if isinstance(error, CouldNotCheck):
        return UNCHECKED, "STOP %s" % error
    if isinstance(error, (OSError, subprocess.SubprocessError)):
        return UNCHECKED, "STOP local: %s; nothing was concluded about the release" % show(str(error))[1:-1]
    return UNCHECKED, ("STOP verify: verify itself failed (%s: %s); nothing was concluded about the release" %
                       (type(error).__name__, show(str(error))[1:-1]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
