"""The download, read once into verify's private folder: the folders (the
private one made and held by the caller alone), SHA256SUMS and each file's
hash, the zip's structure and the build record. Every later part reads the
download from here, never from where it was found.

A run is one object whose attributes the parts fill in, in the order
verify.py calls them: here options, release, private, fd, lock, jail,
download, work, dropping; files, listed, version; zipname, recordname,
entries; record_fields, commit, sbom."""

import errno
import fcntl
import hashlib
import os
import pwd
import re
import shutil
import stat

import confine
import readers
import record
from outcome import fail, note, ok, show, stop

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# What verify makes in its private folder; a folder holding anything else is
# someone's, not verify's, and is left alone.
PRIVATE = ["download", "source", "rebuild", "work", "home", "rebuilt-from"]
MARK = ".sorvane-verify"
# Outside the confinement (--unconfined) the real path is passed on, so it must be plain.
PLAIN_PATH = re.compile(r"/[A-Za-z0-9._/+@-]*")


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


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "xb") as out:
        out.write(data)
    return path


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


def folders(run):
    release = run.options["release"]
    if not os.path.isdir(release):
        stop("input", "%s is not a folder" % show(release))
    run.release = os.path.realpath(release)
    build = run.options.get("build", os.path.join(ROOT, "build", "verify"))
    if not build:
        stop("input", "--build is empty; name a folder")
    # Never resolved through links: every folder of the path is checked
    # as it is, below.
    run.private = os.path.abspath(build)
    if inside(run.release, ROOT):
        stop("input", "the release folder %s lies inside the checkout %s; copy the download elsewhere: the "
             "rebuild uses only the commit, and the checkout is not where a download belongs" %
             (show(run.release), show(ROOT)))
    if inside(run.private, run.release):
        stop("input", "--build %s lies inside the release folder" % show(run.private))
    if inside(run.release, run.private):
        stop("input", "--build %s holds the release folder" % show(run.private))
    if inside(ROOT, run.private):
        stop("input", "--build %s holds the checkout" % show(run.private))
    problem = confine.problem()
    confined = problem is None
    if problem and not run.options.get("unconfined"):
        stop("input", "%s; verify runs the tools that read the download and the commit's scripts under it. "
             "--unconfined runs them without it" % problem)
    if not confined and not PLAIN_PATH.fullmatch(run.private):
        stop("input", "--build %s holds characters that the build tools read as more than a name; without "
             "bubblewrap it is passed on as it is: name a folder of letters, digits and . _ - + @ only" %
             show(run.private))
    # As root, the sandbox's user reads the parts it is shown through
    # their own modes; root's private folder (0700) keeps everyone else out.
    run.dropping = confined and confine.dropping()
    if run.dropping:
        os.umask(0o022)
    run.fd, created = private_folder(run.private)
    held = set(os.listdir(run.fd))
    if held and (MARK not in held or held - set(PRIVATE) - {MARK}):
        stop("input", "--build %s holds something other than verify's own files; not emptying it" %
             show(run.private))
    run.lock = lock(run.fd, run.private)
    # The rebuild (source, build, dist) stays until rebuild() knows whether
    # it can be used again.
    for name in ("download", "work", "home"):
        remove(run.fd, name)
        make(run, name, writable=name != "download")
    run.jail = confine.Confinement(run.private, confined, run.fd)
    run.download = os.path.join(run.private, "download")
    run.work = os.path.join(run.private, "work")
    if confined:
        note("input", "tools and the commit's scripts run confined (bubblewrap: as nobody%s, no network, of the "
             "host only /usr, a few /etc files and the package database, read-only; a minimal environment)" %
             (" on the host too" if run.dropping else ""))
    else:
        note("input", "NOT confined (--unconfined: %s); tools and the commit's scripts run with a time limit "
             "and a minimal environment only" % problem)


def make(run, name, writable):
    """A part of the private folder, made afresh: readable by the
    sandbox's user, and its own where the sandbox writes."""
    os.mkdir(name, 0o755 if run.dropping else 0o700, dir_fd=run.fd)
    if writable and run.dropping:
        os.chown(name, confine.NOBODY, confine.NOBODY, dir_fd=run.fd, follow_symlinks=False)


def give(run, path):
    """A file or folder verify made for the sandbox to change, made its user's."""
    if run.dropping:
        os.chown(path, confine.NOBODY, confine.NOBODY, follow_symlinks=False)


def close(run):
    for fd in (getattr(run, "lock", None), getattr(run, "fd", None)):
        if fd is not None:
            os.close(fd)
    run.lock = run.fd = None


def intake(run, sums_signature):
    try:
        folder = os.open(run.release, os.O_RDONLY | os.O_DIRECTORY | os.O_NONBLOCK)
    except OSError as error:
        stop("input", "cannot open the release folder %s (%s)" % (show(run.release), error.strerror))
    try:
        sums = read_bounded(folder, "SHA256SUMS", readers.SUMS_LIMIT, "checksums", "the release folder")
        write(run.download, "SHA256SUMS", sums)
        signature = None
        if os.path.lexists(os.path.join(run.release, "SHA256SUMS.sig")):
            signature = read_bounded(folder, "SHA256SUMS.sig", readers.SUMS_SIGNATURE_LIMIT, "sums-signature",
                                     "the release folder")
        sums_signature(run, sums, signature)
        listed, run.version = readers.parse_sums(sums)
        run.listed = listed
        run.files = {}
        for name, digest in listed:
            limit = [row[1] for row in readers.names(readers.FILES, run.version) if row[0] == name][0]
            data = read_bounded(folder, name, limit, "checksums", "the release folder")
            actual = hashlib.sha256(data).hexdigest()
            if actual != digest:
                fail("checksums", "%s does not match SHA256SUMS (its SHA-256 is %s)" % (name, actual))
            write(run.download, name, data)
            run.files[name] = data
        others = sorted(set(os.listdir(folder)) - set(run.files) - {name for name, _, _ in readers.BESIDE})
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


def archive(run):
    run.zipname = "Sorvane-%s.zip" % run.version
    run.recordname = "Sorvane-%s.buildinfo" % run.version
    run.entries = dict(readers.read_zip(run.files[run.zipname], run.version, run.zipname))
    for beside in ("Sorvane.exe", run.recordname):
        if run.entries[beside] != run.files[beside]:
            fail("archive", "the %s in %s is not the %s beside it" % (beside, run.zipname, beside))
    ok("archive", "%s holds exactly %s, back to back, nothing else; the exe and the record are the ones "
       "beside it" % (run.zipname, ", ".join(run.entries)))


def read_record(run):
    run.record_fields = readers.read_record(run.files[run.recordname], record.FIELDS, record.TOOLCHAIN,
                                             run.version)
    commit = run.record_fields["Commit"]
    named = readers.readme_commit(run.entries["README.txt"])
    if named != commit:
        fail("record", "the build record names commit %s, README.txt in %s names %s" %
             (show(commit), run.zipname, show(named or "none")))
    if commit == "unknown":
        fail("record", "the release names no commit: it was made outside a checkout, and no one can rebuild it")
    if commit.endswith("-modified"):
        fail("record", "the release was built from %s with uncommitted changes: no one can rebuild it" %
             commit[:40])
    run.commit = commit
    sbom = "Sorvane-%s.cdx.json" % run.version
    run.sbom = readers.read_sbom(run.files[sbom]) if sbom in run.files else None
    ok("record", "the release command's %d fields in order, the toolchain's %d packages, commit %s as in "
       "README.txt" % (len([f for f in record.FIELDS if f in run.record_fields]), len(record.TOOLCHAIN), commit))
