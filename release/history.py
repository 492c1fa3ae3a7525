"""The project's history as the verifier's checkout holds it: the only code
of verify that runs git.

The checkout is the user's, and what a fetch of someone else's remote
brought lies in it beside the project's own refs: tags of any name, objects
of any kind. So every question is asked exactly:

- git is the system's (/usr/bin/git), whatever PATH the caller has;
- it reads no system or global configuration and no GIT_* variable, runs no
  hook and no file-system monitor, and reads objects as they are: replace
  refs and the commit-graph are ignored, and a checkout with grafts, a
  shallow one or one that borrows objects from another store (alternates)
  is not read at all, since each changes which commits are ancestors of
  which;
- a trusted ref is a full refname, looked up as that name only: a tag named
  origin/main (or refs/remotes/origin/HEAD) never stands in for the remote's
  branch;
- the release's commit is an object id of the repository's own format whose
  object is a commit, not a tag or a ref that happens to look like an id;
- the source is written from the commit's tree object by object, so no
  filter, attribute or configuration of the checkout changes a byte.
"""

import os
import re
import shutil
import subprocess

from outcome import fail, show, stop

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
GIT_SECONDS = 60
CHECK = "commit"
# What a trusted ref may be named on the command line: a full refname, or
# REMOTE/BRANCH, which stands for refs/remotes/REMOTE/BRANCH and nothing else.
REF_PART = r"(?!\.)(?:[A-Za-z0-9_+,=-]|\.(?!\.))+(?<!\.lock)(?<!\.)"
FULL_REF = re.compile(r"refs(?:/%s)+" % REF_PART)
REMOTE_BRANCH = re.compile(r"%s(?:/%s)+" % (REF_PART, REF_PART))
DEFAULT_HEAD = "refs/remotes/origin/HEAD"
DEFAULT_MAIN = "refs/remotes/origin/main"
# The configuration a command may run programs from, switched off whatever
# the checkout's own configuration says.
# The commit-graph is a cache of each commit's parents that git takes
# unchecked: one planted in the checkout or a store it borrows from would
# make any commit an ancestor of the release's.
SAFE_CONFIG = ["core.fsmonitor=false", "core.hooksPath=/dev/null", "core.warnAmbiguousRefs=true",
               "core.untrackedCache=false", "protocol.allow=never", "core.commitGraph=false"]
# Files that make git read objects from another store, which whoever can
# write to that store fills: a commit's tree and parents would then be theirs
# to supply wherever this checkout lacks the object.
BORROWING = ["objects/info/alternates", "objects/info/http-alternates"]


def trusted_ref_name(text):
    """The full refname a --trusted-ref value stands for, or None when it is
    not a ref (a revision expression, a tag's or branch's bare name)."""
    if FULL_REF.fullmatch(text):
        # A tag is what a fetch of someone else's repository brings along.
        return None if text.startswith("refs/tags/") else text
    if not text.startswith("refs/") and REMOTE_BRANCH.fullmatch(text):
        return "refs/remotes/" + text
    return None


class Checkout:
    def __init__(self, root):
        self.root = root
        self.program = shutil.which("git", path=SYSTEM_PATH)
        if not self.program:
            stop(CHECK, "git is not installed here (apt-get install git)")

    def run(self, *arguments, data=None, binary=False):
        """git in the checkout, as described above; the completed process."""
        environment = {"PATH": SYSTEM_PATH, "LC_ALL": "C", "HOME": "/nonexistent", "GIT_CONFIG_NOSYSTEM": "1",
                       "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_NO_REPLACE_OBJECTS": "1", "GIT_TERMINAL_PROMPT": "0",
                       "GIT_OPTIONAL_LOCKS": "0"}
        command = [self.program, "--no-replace-objects", "-C", self.root]
        for setting in SAFE_CONFIG:
            command += ["-c", setting]
        try:
            result = subprocess.run(command + list(arguments), input=data, capture_output=True, env=environment,
                                    timeout=GIT_SECONDS)
        except (OSError, subprocess.TimeoutExpired) as error:
            stop(CHECK, "cannot run git in %s (%s)" % (show(self.root), error))
        if not binary:
            result.stdout = result.stdout.decode("utf-8", "surrogateescape")
            result.stderr = result.stderr.decode("utf-8", "surrogateescape")
        return result

    def output(self, *arguments):
        """The first line git prints, or stops the run with what it said."""
        result = self.run(*arguments)
        if result.returncode != 0:
            stop(CHECK, "git %s failed in %s: %s" % (arguments[0], show(self.root), what_git_said(result)))
        return result.stdout.strip()

    def readable(self):
        """Stops unless the checkout's history can be read as it is: no
        grafts, not shallow. Returns the object format (sha1 or sha256)."""
        found = self.run("rev-parse", "--git-dir")
        if found.returncode != 0:
            if "dubious ownership" in found.stderr:
                # git's own advice (safe.directory in the global configuration)
                # cannot help: verify reads no global configuration.
                stop(CHECK, "the checkout %s belongs to another user, and git reads no one else's checkout: run "
                     "verify as the checkout's owner" % show(self.root))
            stop(CHECK, "git cannot read the checkout %s, whose history verify trusts (%s)" %
                 (show(self.root), what_git_said(found)))
        for borrowing in BORROWING:
            path = self.output("rev-parse", "--git-path", borrowing)
            if os.path.lexists(os.path.join(self.root, path)):
                stop(CHECK, "this checkout borrows objects from another store (%s, as git clone --reference or "
                     "--shared makes), which whoever can write to that store could fill: make it self-contained "
                     "with git repack -a -d, then remove %s, and run again (or clone afresh without --reference)" %
                     (show(path), show(path)))
        grafts = self.output("rev-parse", "--git-path", "info/grafts")
        if os.path.lexists(os.path.join(self.root, grafts)):
            stop(CHECK, "this checkout has grafts (%s), which give commits other parents than their own: remove "
                 "the file, or verify from a fresh clone of the project" % show(grafts))
        if self.output("rev-parse", "--is-shallow-repository") != "false":
            stop(CHECK, "this checkout is shallow: it lacks the older history a release's commit is checked "
                 "against. Run git fetch --unshallow origin and run again")
        form = self.output("rev-parse", "--show-object-format")
        if form not in ("sha1", "sha256"):
            stop(CHECK, "this checkout's object format %s is not one verify knows" % show(form))
        return form

    def exact(self, name):
        """The object id the full refname points at, or None: that name
        only, never a shorter one's reading."""
        result = self.run("show-ref", "--verify", "--hash", name)
        return result.stdout.strip() if result.returncode == 0 else None

    def trusted_tip(self, given=None):
        """(full refname, its commit) of the ref the release's commit must
        belong to: given as a full refname or REMOTE/BRANCH, else the remote
        origin's HEAD, else its main."""
        advice = "or name the project's main with --trusted-ref"
        if given is not None:
            name = trusted_ref_name(given)
            if not given.startswith("refs/"):
                # REMOTE/BRANCH is what a user types; git would read it as a
                # tag or branch of that name before the remote's branch.
                read = self.run("rev-parse", "--symbolic-full-name", given)
                if read.returncode == 0 and (read.stdout.strip() != name or "ambiguous" in read.stderr):
                    fail(CHECK, "%s names more than one ref in this checkout: %s, and a tag or branch of that "
                         "name, which a fetch of someone else's repository brings along; git reads it as %s. verify "
                         "reads only %s: delete the other (git tag -d, git update-ref -d) and run again" %
                         (show(given), name, show(read.stdout.strip()) if read.stdout.strip() else "either",
                          name))
            if self.exact(name) is None:
                stop(CHECK, "this checkout has no ref %s to trust; name the project's published main in full, e.g. "
                     "--trusted-ref refs/remotes/origin/main after git fetch origin" % show(name))
            return self.followed(name, "name the project's main with another --trusted-ref")
        if self.exact(DEFAULT_HEAD) is not None or self.run("symbolic-ref", "--quiet", DEFAULT_HEAD).returncode == 0:
            return self.followed(DEFAULT_HEAD, "run git remote set-head origin --auto, " + advice)
        if self.exact(DEFAULT_MAIN) is None:
            stop(CHECK, "this checkout has no %s or %s, the project's published main that a release's commit must "
                 "belong to: clone the project's repository (or git fetch origin), %s" %
                 (DEFAULT_HEAD, DEFAULT_MAIN, advice))
        return self.followed(DEFAULT_MAIN, advice)

    def followed(self, name, advice):
        """(the ref name stands for, its commit): a symbolic ref is followed
        one step, only to a ref beside it (origin/HEAD to a branch of
        origin), and must point at a commit this checkout has."""
        target = self.run("symbolic-ref", "--quiet", name)
        if target.returncode == 0:
            pointed = target.stdout.strip()
            if not pointed.startswith(name.rsplit("/", 1)[0] + "/") or not FULL_REF.fullmatch(pointed):
                stop(CHECK, "%s points at %s, outside %s: %s" % (name, show(pointed), name.rsplit("/", 1)[0], advice))
            tip = self.exact(pointed)
            if tip is None or self.run("symbolic-ref", "--quiet", pointed).returncode == 0:
                stop(CHECK, "%s points at %s, which this checkout does not have as a branch: %s" %
                     (name, show(pointed), advice))
            name = pointed
        elif name == DEFAULT_HEAD:
            stop(CHECK, "%s is not a symbolic ref, as git makes it: %s" % (name, advice))
        tip = self.exact(name)
        if tip is None:
            stop(CHECK, "this checkout has no ref %s: %s" % (name, advice))
        kind = self.output("cat-file", "-t", tip)
        if kind != "commit":
            stop(CHECK, "%s points at a %s, not a commit: %s" % (name, show(kind), advice))
        return name, tip

    def is_commit(self, commit, form):
        """Whether commit is the full id, in this repository's format, of a
        commit object here: False when it is absent; refuses an id of
        another form or of another kind of object."""
        length = {"sha1": 40, "sha256": 64}[form]
        if not re.fullmatch("[0-9a-f]{%d}" % length, commit):
            fail(CHECK, "the release's commit %s is not a %s object id: this repository's ids are %d hex digits" %
                 (show(commit), form.upper().replace("SHA", "SHA-"), length))
        kind = self.run("cat-file", "-t", commit)
        if kind.returncode != 0:
            return False
        if kind.stdout.strip() != "commit":
            fail(CHECK, "the release's commit %s is a %s object here, not a commit" % (commit,
                                                                                      show(kind.stdout.strip())))
        return True

    def is_ancestor(self, commit, tip):
        result = self.run("merge-base", "--is-ancestor", commit, tip)
        if result.returncode not in (0, 1):
            stop(CHECK, "git merge-base failed in %s: %s" % (show(self.root), what_git_said(result)))
        return result.returncode == 0

    def commit_time(self, commit):
        return self.output("log", "-1", "--no-show-signature", "--format=%ct", commit)

    def tree_of(self, commit):
        return self.output("rev-parse", "--verify", "--end-of-options", commit + "^{tree}")

    def export(self, tree, folder):
        """Writes the tree into the empty folder: each blob's bytes with its
        mode, each link as a link; nothing of the checkout's filters,
        attributes or configuration applies. Refuses a tree that names a
        path git itself would not write."""
        listing = self.run("ls-tree", "-r", "-z", "--full-tree", tree, binary=True)
        if listing.returncode != 0:
            stop("rebuild", "cannot list tree %s (git ls-tree exit %d)" % (tree, listing.returncode))
        entries = []
        for line in listing.stdout.split(b"\0"):
            if not line:
                continue
            meta, path = line.split(b"\t", 1)
            mode, kind, oid = meta.decode().split(" ")
            parts = path.split(b"/")
            if any(part in (b"", b".", b"..") or part.lower() == b".git" for part in parts):
                fail("rebuild", "the commit's tree names the path %s, which no checkout writes" % show(path))
            if kind != "blob" or mode not in ("100644", "100755", "120000"):
                stop("rebuild", "the commit's tree holds %s as a %s (mode %s), which a release's source does not "
                     "have" % (show(path), kind, mode))
            entries.append((mode, oid, parts))
        request = b"".join(oid.encode() + b"\n" for _, oid, _ in entries)
        batch = self.run("cat-file", "--batch", data=request, binary=True)
        if batch.returncode != 0:
            stop("rebuild", "cannot read the blobs of tree %s (git cat-file exit %d)" % (tree, batch.returncode))
        data = batch.stdout
        at = 0
        links = []
        for mode, oid, parts in entries:
            end = data.index(b"\n", at)
            header = data[at:end].split(b" ")
            if len(header) != 3 or header[0].decode() != oid or header[1] != b"blob":
                stop("rebuild", "git cat-file answered %s for blob %s" % (show(data[at:end]), oid))
            size = int(header[2])
            body = data[end + 1 : end + 1 + size]
            at = end + 2 + size
            if mode == "120000":
                # Links last: no file is ever written through one.
                links.append((parts, body))
            else:
                write_beneath(folder, parts, body, 0o777 if mode == "100755" else 0o666)
        for parts, target in links:
            parent = open_beneath(folder, parts[:-1])
            try:
                os.symlink(target, parts[-1], dir_fd=parent)
            except FileExistsError:
                fail("rebuild", "the commit's tree names %s twice" % show(b"/".join(parts)))
            finally:
                os.close(parent)
        return len(entries)


def what_git_said(result):
    """The first line of git's errors, escaped, or its exit status."""
    said = [line for line in result.stderr.splitlines() if line.strip()]
    return show(said[0])[1:-1] if said else "exit %d" % result.returncode


def open_beneath(folder, parts):
    """A descriptor of folder/parts..., made where missing, never through a
    link."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        for part in parts:
            try:
                os.mkdir(part, 0o777, dir_fd=fd)
            except FileExistsError:
                pass
            try:
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except OSError:
                fail("rebuild", "the commit's tree names %s both as a file and as a folder" % show(part))
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


def write_beneath(folder, parts, data, mode):
    parent = open_beneath(folder, parts[:-1])
    try:
        try:
            fd = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode, dir_fd=parent)
        except FileExistsError:
            fail("rebuild", "the commit's tree names %s twice" % show(b"/".join(parts)))
        with os.fdopen(fd, "wb") as out:
            out.write(data)
    finally:
        os.close(parent)
