"""The only code of verify that starts a program: the tools that read the
download (openssl, osslsigncode, ssh-keygen, diffoscope) and the scripts of
the release's commit (its release command, note, zip and SBOM steps).

Under bubblewrap such a program sees what a build needs and nothing else:
the system's programs and libraries (/usr, read-only), the few files of /etc
and of the package database that the toolchain and the build record read,
fresh /dev, /proc and /tmp, and verify's private folder under one fixed name,
writable only where it is told. No host home, no /run, no /var beyond the
package database, so no socket of the host's; no network, no capability, and
an unprivileged user inside even when verify runs as root. Without
bubblewrap (--unconfined) the same program runs with the same environment
and time limit only.
"""

import os
import shutil
import subprocess

from readers import show, stop

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
TOOL_SECONDS = 60
# Inside the confinement the private folder has this name: its real path may
# hold spaces, commas, % or newlines, which tools read as lists or patterns
# (openssl's -untrusted, ld's -Map), and no tool needs to see it.
INSIDE = "/tmp/sorvane-verify"
# Debian's "nobody": the user a confined program runs as.
NOBODY = "65534"
# Read-only, where the host has them. /etc/alternatives holds the links the
# MinGW compilers and python3 are reached by; ssl/openssl.cnf is read by
# openssl and osslsigncode; passwd, group and nsswitch.conf let a tool name
# its user; debian_version and os-release name the system to the build
# record and the SBOM. The package database and apt's configuration and lists are what
# the release command's build record reads its packages, versions and .deb
# checksums from: data, with no socket among them.
SYSTEM = ["/usr", "/etc/alternatives", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/ssl",
          "/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/debian_version", "/etc/os-release", "/etc/python3",
          "/etc/python3.11", "/etc/apt", "/var/lib/dpkg", "/var/lib/apt/lists", "/var/cache/apt"]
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
                   "--uid", NOBODY, "--gid", NOBODY, "--cap-drop", "ALL", "--die-with-parent", "--new-session",
                   "--clearenv"]


def problem():
    """Why bubblewrap cannot confine a program here, or None when it can."""
    bwrap = bubblewrap()
    if not bwrap:
        return "bubblewrap is not installed (apt-get install bubblewrap)"
    try:
        probe = subprocess.run([bwrap] + system_view() + ["--", "/usr/bin/true"], capture_output=True,
                               timeout=TOOL_SECONDS, env={"PATH": SYSTEM_PATH})
    except (OSError, subprocess.TimeoutExpired) as error:
        return "bubblewrap does not start (%s)" % error
    if probe.returncode != 0:
        said = [line for line in probe.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
        return "bubblewrap cannot make a sandbox here (%s)" % (show(said[-1])[1:-1] if said else
                                                              "exit %d" % probe.returncode)
    return None


class Confinement:
    """Runs a program with a time limit and a minimal environment; where
    bubblewrap works, confined as described above."""

    def __init__(self, private, confined):
        self.private = private
        self.confined = confined

    def path(self, *parts):
        """A path under the private folder, as the program sees it."""
        return os.path.join(INSIDE if self.confined else self.private, *parts)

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
        if self.confined:
            full = [bubblewrap()] + system_view() + ["--ro-bind", self.private, INSIDE]
            for folder in writable:
                full += ["--bind", os.path.join(self.private, folder), os.path.join(INSIDE, folder)]
            for name, value in sorted(environment.items()):
                full += ["--setenv", name, value]
            full += ["--chdir", self.path(cwd), "--"] + command
            where = None
        else:
            full = command
            where = self.path(cwd)
        try:
            process = subprocess.Popen(full, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment, cwd=where,
                                       start_new_session=True)
        except OSError as error:
            stop(check, "cannot run %s (%s)" % (command[0], error.strerror))
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            end(process)
            stop(check, "%s took longer than %d s; stopped. Run again on a less busy machine" % (command[0], timeout))
        except BaseException:
            # Ctrl-C reaches verify alone (the program has a session of its
            # own): the program must not outlive it.
            end(process)
            raise
        return process.returncode, output


def end(process):
    try:
        os.killpg(process.pid, 9)
    except ProcessLookupError:
        pass
    process.communicate()
