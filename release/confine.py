"""The only code of verify that starts a program: the tools that read the
download (openssl, osslsigncode, ssh-keygen, diffoscope) and the scripts of
the release's commit (its release command, note, zip and SBOM steps).

Under bubblewrap such a program sees what a build needs and nothing else:
the system's programs and libraries (/usr, read-only), the few files of /etc
and of the package database that the toolchain and the build record read,
fresh /dev, /proc and /tmp, and verify's private folder under one fixed name,
writable only where it is told. No host home, no /run, no /var beyond the
package database, so no socket of the host's; no network, no capability, and
an unprivileged user inside. Started by root, a namespace's "nobody" is
root outside it, and would open every root-only file it is shown; so as
root, verify starts bubblewrap as the host's unprivileged user, and the
private folder (root's, mode 0700, which that user cannot enter by path)
reaches the sandbox as open descriptors. Of /etc it sees only what a build
reads: the certificates, not the private keys beside them; apt's sources,
not its credentials (auth.conf*).

When a run is cut short, the sandbox's first process (pid 1 of its own pid
namespace) is killed: the kernel then kills every process of the namespace,
new sessions included, and that first process's exit is reported only once
they are all gone, which is what verify waits for. Without bubblewrap
(--unconfined) the same program runs with the same environment and time
limit only.
"""

import ctypes
import json
import os
import select
import shutil
import signal
import stat
import subprocess

from outcome import show, stop

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
TOOL_SECONDS = 60
# Inside the confinement the private folder has this name: its real path may
# hold spaces, commas, % or newlines, which tools read as lists or patterns
# (openssl's -untrusted, ld's -Map), and no tool needs to see it.
INSIDE = "/tmp/sorvane-verify"
# The private folder's parts a program may see; the rest of it (the mark,
# the lock, the rebuild's record) is verify's alone.
FOLDERS = ["download", "source", "rebuild", "work", "home"]
# How long the kernel may take to empty a killed sandbox's pid namespace.
END_SECONDS = 30
# Debian's "nobody" and "nogroup": the user a confined program runs as inside
# the namespace, and on the host when verify runs as root.
NOBODY = 65534
# Read-only, where the host has them. /etc/alternatives holds the links the
# MinGW compilers and python3 are reached by; ssl/openssl.cnf is read by
# openssl and osslsigncode; passwd, group and nsswitch.conf let a tool name
# its user; debian_version and os-release name the system to the build
# # record and the SBOM. The package database, apt's configuration and sources
# and its lists are what the release command's build record reads its
# packages, versions and .deb checksums from: data, with no socket among them.
# Never /etc/ssl/private or apt's auth.conf and auth.conf.d, where a machine
# keeps keys and a repository's password.
SYSTEM = ["/usr", "/etc/alternatives", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
          "/etc/ssl/certs", "/etc/ssl/openssl.cnf", "/etc/passwd", "/etc/group", "/etc/nsswitch.conf",
          "/etc/debian_version", "/etc/os-release", "/etc/python3", "/etc/python3.11", "/etc/apt/apt.conf.d",
          "/etc/apt/preferences", "/etc/apt/preferences.d", "/etc/apt/sources.list", "/etc/apt/sources.list.d",
          "/var/lib/dpkg", "/var/lib/apt/lists", "/var/cache/apt"]
# On a merged-/usr system these are links into /usr; elsewhere, folders.
TOP = ["/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"]


def bubblewrap():
    return shutil.which("bwrap", path=SYSTEM_PATH)


def system_view():
    """bwrap's arguments for the read-only view of the system."""
    view = []
    for path in TOP:
        if os.path.islink(path):
            view += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            view += ["--ro-bind", path, path]
    for path in SYSTEM:
        view += ["--ro-bind-try", path, path]
    return view + ["--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--unshare-all", "--unshare-user",
                   "--uid", str(NOBODY), "--gid", str(NOBODY), "--cap-drop", "ALL", "--die-with-parent", "--new-session",
                   "--clearenv"]


def dropping():
    """Whether bubblewrap must be started as the host's unprivileged user:
    as root, a user namespace's nobody is root outside it."""
    return os.geteuid() == 0


class Staging:
    """As root, in the child just before bubblewrap starts: a mount
    namespace of its own, where the private folder's parts are bound under
    INSIDE on a fresh /tmp, so that the unprivileged user reaches them
    without passing through root's folders (0700); then that user. Each
    part is opened again by name in the new namespace and must be the
    folder verify opened (device and inode)."""

    CLONE_NEWNS = 0x20000
    MS_NOSUID, MS_NODEV, MS_BIND, MS_REC, MS_PRIVATE = 2, 4, 4096, 16384, 1 << 18

    def __init__(self, private, parts):
        self.private = private
        self.parts = parts  # [(name, (st_dev, st_ino))]
        self.libc = ctypes.CDLL(None, use_errno=True)

    def call(self, result):
        if result != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))

    def mount(self, source, target, kind, flags, data=None):
        self.call(self.libc.mount(source and source.encode(), target.encode(), kind and kind.encode(), flags,
                                  data and data.encode()))

    def __call__(self):
        self.call(self.libc.unshare(self.CLONE_NEWNS))
        self.mount(None, "/", None, self.MS_REC | self.MS_PRIVATE)
        opened = []
        for name, identity in self.parts:
            fd = os.open(os.path.join(self.private, name), os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
            info = os.fstat(fd)
            if (info.st_dev, info.st_ino) != identity:
                raise OSError("%s changed while verify ran" % name)
            opened.append((name, fd))
        self.mount("tmpfs", "/tmp", "tmpfs", self.MS_NOSUID | self.MS_NODEV, "mode=0755")
        for name, fd in opened:
            os.makedirs(os.path.join(INSIDE, name))
            self.mount("/proc/self/fd/%d" % fd, os.path.join(INSIDE, name), None, self.MS_BIND)
            os.close(fd)
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


def problem():
    """Why bubblewrap cannot confine a program here, or None when it can."""
    bwrap = bubblewrap()
    if not bwrap:
        return "bubblewrap is not installed (apt-get install bubblewrap)"
    try:
        probe = subprocess.run([bwrap] + system_view() + ["--", "/usr/bin/true"], capture_output=True,
                               timeout=TOOL_SECONDS, env={"PATH": SYSTEM_PATH}, cwd="/",
                               preexec_fn=Staging("/", []) if dropping() else None)
    except (OSError, subprocess.SubprocessError) as error:
        return "bubblewrap does not start (%s)" % error
    if probe.returncode != 0:
        said = [line for line in probe.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
        return "bubblewrap cannot make a sandbox here (%s)" % (show(said[-1])[1:-1] if said else
                                                              "exit %d" % probe.returncode)
    return None


class Confinement:
    """Runs a program with a time limit and a minimal environment; where
    bubblewrap works, confined as described above."""

    def __init__(self, private, confined, folder=None):
        self.private = private
        self.confined = confined
        # The private folder as verify opened it; by path only for a test.
        self.folder = folder

    def path(self, *parts):
        """A path under the private folder, as the program sees it."""
        return os.path.join(INSIDE if self.confined else self.private, *parts)

    def parts(self):
        """[(name, (device, inode))] of the private folder's parts that exist."""
        found = []
        for name in FOLDERS:
            try:
                info = os.stat(name, dir_fd=self.folder, follow_symlinks=False) if self.folder is not None else \
                    os.lstat(os.path.join(self.private, name))
            except FileNotFoundError:
                continue
            if not stat.S_ISDIR(info.st_mode):
                raise OSError("%s in the private folder is not a folder" % name)
            found.append((name, (info.st_dev, info.st_ino)))
        return found

    def run(self, check, command, writable=(), stdin=None, timeout=TOOL_SECONDS, extra=None, cwd=""):
        """(status, output) of command; writable and cwd are relative to the
        private folder."""
        # Inside bubblewrap a missing tool is only an exit status, which
        # would read as the download's fault.
        if not os.path.isabs(command[0]) and not shutil.which(command[0], path=SYSTEM_PATH):
            stop(check, "%s is not installed here; scripts/setup.sh --release --missing names what to install" %
                 command[0])
        environment = {"PATH": SYSTEM_PATH, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "HOME": self.path("home")}
        environment.update(extra or {})
        info = None
        staging = None
        keep = ()
        if self.confined:
            parts = self.parts()
            if dropping():
                staging = Staging(self.private, parts)
            full = [bubblewrap()] + system_view()
            for name, _ in parts:
                source = os.path.join(INSIDE if staging else self.private, name)
                full += ["--bind" if name in writable else "--ro-bind", source, os.path.join(INSIDE, name)]
            for name, value in sorted(environment.items()):
                full += ["--setenv", name, value]
            info, info_out = os.pipe()
            keep = (info_out,)
            full += ["--info-fd", str(info_out), "--chdir", self.path(cwd), "--"] + command
            where = "/"
        else:
            full = command
            where = self.path(cwd)
        sandbox = None
        # Ctrl-C is held back while the program starts and until its
        # sandbox's first process is known: one that came in between would
        # leave a process that nothing knows to end. Held back, it arrives
        # just after, where the whole sandbox is ended.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            try:
                try:
                    process = subprocess.Popen(full, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
                                               cwd=where, start_new_session=True, pass_fds=keep,
                                               preexec_fn=Started(held, staging))
                except (OSError, subprocess.SubprocessError) as error:
                    stop(check, "cannot run %s (%s)" % (command[0], getattr(error, "strerror", None) or error))
                finally:
                    for fd in keep:
                        os.close(fd)
                if info is not None:
                    sandbox = first_process(info)
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)
            try:
                output, _ = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                end(process, sandbox)
                stop(check, "%s took longer than %d s; stopped. Run again on a less busy machine" % (command[0],
                                                                                                   timeout))
            except BaseException:
                # Ctrl-C reaches verify alone (the program has a session of
                # its own): nothing of the program may outlive it.
                end(process, sandbox)
                raise
        finally:
            if info is not None:
                os.close(info)
            if sandbox is not None:
                os.close(sandbox)
        return process.returncode, output


class Started:
    """In the child, before the program: the caller's signal mask back (the
    program must hear Ctrl-C as any program does), then the staging."""

    def __init__(self, mask, staging):
        self.mask = mask
        self.staging = staging

    def __call__(self):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)
        if self.staging is not None:
            self.staging()


def first_process(info):
    """A pidfd of the sandbox's first process, pid 1 of its pid namespace,
    from what bubblewrap writes to its --info-fd before it starts the
    program; None when bubblewrap ended before that."""
    data = b""
    while True:
        chunk = os.read(info, 4096)
        if not chunk:
            break
        data += chunk
    if not data:
        return None
    try:
        return os.pidfd_open(json.loads(data)["child-pid"])
    except ProcessLookupError:
        return None


def end(process, sandbox):
    """Kills the program and every process of its sandbox, and returns once
    none of them runs."""
    if sandbox is not None:
        try:
            signal.pidfd_send_signal(sandbox, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if sandbox is not None:
        # The first process's exit is reported once the kernel has ended the
        # namespace's other processes.
        select.select([sandbox], [], [], END_SECONDS)
    process.communicate()
