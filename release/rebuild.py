"""The rebuild from the commit alone: the release's commit trusted (the
project's published history), the toolchain here against the record's, and
the commit's own release command run confined on its tree, its result kept
in the private folder for the next verify of the same commit, tree, source
time, toolchain and sandbox user.

Reads of a run: options, private, fd, jail, work, dropping, commit,
record_fields; fills in checkout, tree, here, here_versions, differs,
source, rebuilt."""

import os
import stat
import subprocess

import confine
import download
import history
import record
from confine import SYSTEM_PATH, TOOL_SECONDS
from download import ROOT, read_beneath, remove, write
from outcome import escaped_lines, fail, note, ok, show, stop

REBUILD_SECONDS = 1800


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


def commit_trusted(run):
    """The release's commit is the project's; nothing of the commit is
    read or run before this."""
    checkout, shown_ref, tip = trusted_commit(ROOT, run.commit, run.options.get("trusted_ref"))
    epoch = checkout.commit_time(run.commit)
    if epoch != run.record_fields["Source-Date-Epoch"]:
        fail("record", "the build record's Source-Date-Epoch %s is not commit %s's time %s" %
             (show(run.record_fields["Source-Date-Epoch"]), run.commit, epoch))
    run.checkout = checkout
    run.tree = checkout.tree_of(run.commit)
    ok("commit", "%s, in the project's published history (%s, at %s); rebuilt from its tree %s alone" %
       (run.commit, shown_ref, tip, run.tree))


def toolchain(run):
    packages = run.record_fields["Installed-Build-Depends"]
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
    run.here = ["%s %s" % (p, here[p]) for p in record.TOOLCHAIN]
    run.here_versions = here
    run.differs = [(p, v) for p, v in packages if here.get(p) != v]
    for p, v in run.differs:
        note("toolchain", "%s %s in the release's record, %s here" % (p, show(v), here[p]))
    if not run.differs:
        ok("toolchain", "the %d packages of the release's record are installed here in those versions" %
           len(packages))


def build(run):
    source = os.path.join(run.private, "source")
    run.source = source
    # The commit's tree, written afresh on every run: every script of the
    # commit that verify runs comes from it.
    remove(run.fd, "source")
    download.make(run, "source", writable=False)
    run.checkout.export(run.tree, source)
    # release.sh empties its build folder and stages its output beside
    # it: both live in a folder that is writable as a whole.
    run.rebuilt = os.path.join(run.private, "rebuild", "dist")
    # A rebuild depends on nothing but the commit (named in what it
    # writes), the tree it was built from, the source time and the
    # toolchain's versions: an earlier verify's rebuild in this folder of
    # the same four is the same bytes, and is used again. A rebuild
    # recorded without its tree is never used; nor is one made as
    # another user than the sandbox's now, whose files it could not read.
    key = "commit %s\ntree %s\nsource-date-epoch %s\n%s\nsandbox %s\n" % (
        run.commit, run.tree, run.record_fields["Source-Date-Epoch"], "\n".join(run.here),
        "nobody" if run.dropping else "caller")
    try:
        if read_beneath(run.fd, "rebuilt-from", 4096).decode() == key and \
                stat.S_ISDIR(os.stat("rebuild/dist", dir_fd=run.fd, follow_symlinks=False).st_mode):
            note("rebuild", "an earlier verify in %s rebuilt commit %s from tree %s with these packages; its "
                 "rebuild is used again" % (show(run.private), run.commit, run.tree))
            return
    except (OSError, UnicodeDecodeError):
        pass
    # The record goes first: a run stopped from here on leaves no rebuild
    # that a later one would use.
    for name in ("rebuilt-from", "rebuild"):
        remove(run.fd, name)
    download.make(run, "rebuild", writable=True)
    note("rebuild", "building commit %s from its tree %s afresh, as its release command does; this takes about "
         "as long as a release" % (run.commit, run.tree))
    # The commit's own release command, confined: it sees only its
    # sources, the private folder and the system's programs, so it can
    # neither install packages nor reach the network or the host's
    # files; nothing of the caller's environment but the source time.
    status, output = run.jail.run(
        "rebuild", [run.jail.path("source", "scripts", "release.sh"), "--commit", run.commit, "--out",
                    run.jail.path("rebuild", "dist"), "--build", run.jail.path("rebuild", "build")],
        writable=["rebuild", "home"], timeout=REBUILD_SECONDS, cwd="source",
        extra={"SOURCE_DATE_EPOCH": run.record_fields["Source-Date-Epoch"]})
    write(run.work, "rebuild.log", output)
    if status != 0:
        # Named as the user finds them, not as the sandbox showed them.
        lines = [line.replace(confine.INSIDE, run.private) for line in escaped_lines(output, 10000)]
        reason = next((line for line in lines if "error" in line), lines[-1] if lines else "exit %d" % status)
        stop("rebuild", "the commit's scripts/release.sh failed here: %s (log: %s)" %
             (reason, show(os.path.join(run.work, "rebuild.log"))))
    made_from = os.open("rebuilt-from", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600,
                        dir_fd=run.fd)
    with os.fdopen(made_from, "w") as f:
        f.write(key)


def rebuilt_file(run, name):
    return read_beneath(run.fd, "rebuild/dist/" + name)
